"""Named loggers shared by the production-line modules (stand-in for the maker's module).

Every LogMgr instance shares one registry of names, one logger per name and one lock, so a
name registered through one module's instance is valid on every other's.

- LogMgr() is silent and works before loadconfig(): until then WARNING and above reach stderr
  through logging's last resort.
- LogMgr.loadconfig() reads the optional INI named by $OSTREL_CONFIG:
      [ostrel]  dir = <folder>   level = DEBUG   console = WARNING
      [levels]  <name> = <LEVEL>
  and installs a file handler and a stderr handler on the logger "ostrel". It never raises:
  an unusable folder leaves stderr only, with one warning.
- Log files go to a per-user folder (mode 0700): `dir` of the INI, else $OSTREL_LOG_DIR, else
  ${XDG_STATE_HOME:-~/.local/state}/zentor/logs; file "modules-YYYYMMDD.log" (mode 0600),
  appended, UTF-8, lines ending CR LF. Logs may hold memory dumps and eFuse payloads, so a
  folder other users can write to, or that is not ours, is refused.
- Texts are data: they are logged as "%s", text, never used as a format.
- registered_names() lists the names registered through AddMod, in registration order.
- capture() is a context manager for tests: it collects (name, method, text) for every line
  logged while it is active, at every level, except from loggers set off and except Ostrel's
  own warnings.
"""
import configparser
import contextlib
import datetime
import logging
import os
import stat
import sys
import threading

__all__ = ["LogMgr", "ModLogger", "capture", "registered_names"]

_FORMAT = "%(asctime)s.%(msecs)03d %(levelname)s [%(ostrel_name)s] %(threadName)s: %(message)s"
_DATEFMT = "%Y-%m-%d %H:%M:%S"
_ROOT = "ostrel"

_METHOD_LEVELS = {
    "log": logging.INFO,
    "logDebug": logging.DEBUG,
    "logWarn": logging.WARNING,
    "logError": logging.ERROR,
    "logCritical": logging.CRITICAL,
}


class _Formatter(logging.Formatter):
    """The line format, with the date and time text made once a second: a production line logs
    many lines a second, and localtime with strftime cost more than the rest of a line."""

    def __init__(self, fmt, datefmt):
        super().__init__(fmt, datefmt)
        self._second = (None, None)

    def formatTime(self, record, datefmt=None):
        second = int(record.created)
        cached = self._second  # one tuple, so a line on another thread reads a matching pair
        if cached[0] == second:
            return cached[1]
        text = super().formatTime(record, datefmt)
        self._second = (second, text)
        return text


class _NameFilter(logging.Filter):
    """Gives Ostrel's own records (no ostrel_name) a name, so the format never fails."""

    def filter(self, record):
        if not hasattr(record, "ostrel_name"):
            record.ostrel_name = "Ostrel"
        return True


def _level(text, default):
    if text is None:
        return default
    value = logging.getLevelName(str(text).strip().upper())
    return value if isinstance(value, int) else default


class _State:
    lock = threading.RLock()
    registry = {}             # names registered through AddMod, in order (dict keys)
    loggers = {}              # name -> ModLogger
    warned = set()            # unregistered names already warned about
    captures = []             # active capture lists
    configured = False
    file_handler = None
    console_handler = None
    name_levels = {}


def _own_logger():
    return logging.getLogger(_ROOT)


def _own_warning(text):
    _own_logger().warning("%s", text)


def _usable_dir(path):
    """Creates the folder (0700) when missing; refuses one that is shared or not ours."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.stat(path)
    if not stat.S_ISDIR(st.st_mode):
        raise OSError("not a folder: %s" % path)
    if hasattr(os, "getuid") and st.st_uid != os.getuid():
        raise OSError("log folder not owned by this user: %s" % path)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise OSError("log folder writable by others: %s" % path)
    return path


def _default_dir():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "zentor", "logs")


class ModLogger:
    """The logger of one name; setOff()/setOn() gate every level and persist across ModLog."""

    def __init__(self, name):
        self.name = name
        self.enabled = True
        self._logger = logging.getLogger(_ROOT + "." + (name if name else "<empty>"))
        lvl = _State.name_levels.get(name)
        if lvl is not None:
            self._logger.setLevel(lvl)

    def _emit(self, method, text):
        if not self.enabled:
            return None
        if _State.captures:
            with _State.lock:
                for cap in _State.captures:
                    cap.append((self.name, method, text))
        # The record made here, not through Logger.log: no look for the calling Python line, which
        # no format shows (most lines come from C++).
        lg = self._logger
        level = _METHOD_LEVELS[method]
        if lg.isEnabledFor(level):
            lg.handle(lg.makeRecord(lg.name, level, "(unknown file)", 0, "%s", (text,), None,
                                    extra={"ostrel_name": self.name}))
        return None

    def log(self, text):
        return self._emit("log", text)

    def logDebug(self, text):
        return self._emit("logDebug", text)

    def logWarn(self, text):
        return self._emit("logWarn", text)

    def logError(self, text):
        return self._emit("logError", text)

    def logCritical(self, text):
        return self._emit("logCritical", text)

    def setOff(self):
        self.enabled = False

    def setOn(self):
        self.enabled = True

    def __repr__(self):
        return "<Ostrel logger %r %s>" % (self.name, "on" if self.enabled else "off")


class LogMgr:
    """Access to the shared named loggers; creating one has no side effect."""

    def __init__(self):
        pass

    @classmethod
    def loadconfig(cls):
        with _State.lock:
            if _State.configured:
                return None
            _State.configured = True
            try:
                cls._configure()
            except Exception as exc:  # never fail a module import because of logging
                _own_warning("Ostrel configuration failed: %s" % exc)
        return None

    @classmethod
    def _configure(cls):
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.optionxform = str             # log names are case-sensitive
        cfg_path = os.environ.get("OSTREL_CONFIG")
        if cfg_path:
            try:
                with open(cfg_path, encoding="utf-8") as f:
                    cfg.read_file(f)
            except (OSError, configparser.Error, UnicodeDecodeError) as exc:
                _own_warning("Ostrel config %s not read: %s" % (cfg_path, exc))
                cfg = configparser.ConfigParser(interpolation=None)
        sect = cfg["ostrel"] if cfg.has_section("ostrel") else {}
        file_level = _level(sect.get("level"), logging.DEBUG)
        console_level = _level(sect.get("console"), logging.WARNING)
        if cfg.has_section("levels"):
            for name, value in cfg.items("levels"):
                lvl = _level(value, None)
                if lvl is not None:
                    _State.name_levels[name] = lvl
                    if name in _State.loggers:
                        _State.loggers[name]._logger.setLevel(lvl)

        root = _own_logger()
        root.setLevel(logging.DEBUG)
        root.propagate = False
        fmt = _Formatter(_FORMAT, _DATEFMT)

        console = logging.StreamHandler(sys.stderr)
        console.setLevel(console_level)
        console.setFormatter(fmt)
        console.addFilter(_NameFilter())
        root.addHandler(console)
        _State.console_handler = console

        folder = sect.get("dir") or os.environ.get("OSTREL_LOG_DIR") or _default_dir()
        try:
            folder = _usable_dir(os.path.expanduser(folder))
            path = os.path.join(folder, datetime.date.today().strftime("modules-%Y%m%d.log"))
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
            os.close(fd)
            fh = logging.FileHandler(path, mode="a", encoding="utf-8")
            fh.terminator = "\r\n"
            fh.setLevel(file_level)
            fh.setFormatter(fmt)
            fh.addFilter(_NameFilter())
            root.addHandler(fh)
            _State.file_handler = fh
        except OSError as exc:
            _own_warning("Ostrel log folder unusable, logging to stderr only: %s" % exc)

    @classmethod
    def SetEmbedExeFormat(cls, args):
        """Command-line use: stderr shows the bare message texts from INFO up."""
        with _State.lock:
            root = _own_logger()
            h = _State.console_handler
            if h is None:
                h = logging.StreamHandler(sys.stderr)
                h.addFilter(_NameFilter())
                root.addHandler(h)
                root.propagate = False
                _State.console_handler = h
            if root.level == logging.NOTSET or root.level > logging.INFO:
                root.setLevel(logging.INFO)
            h.setFormatter(logging.Formatter("%(message)s"))
            h.setLevel(logging.INFO)
        return None

    def AddMod(self, name):
        with _State.lock:
            if name in _State.registry:
                return None
            _State.registry[name] = None
            if name not in _State.loggers:
                _State.loggers[name] = ModLogger(name)
        return None

    def ModLog(self, name):
        with _State.lock:
            lg = _State.loggers.get(name)
            if lg is None:
                lg = _State.loggers[name] = ModLogger(name)
            if name not in _State.registry and name not in _State.warned:
                _State.warned.add(name)
                _own_warning("Ostrel: log name %r used without AddMod" % (name,))
            return lg


def registered_names():
    """The names registered through AddMod, in the order they were first registered."""
    with _State.lock:
        return list(_State.registry)


@contextlib.contextmanager
def capture():
    """Collects (name, method, text) of every line logged inside the block."""
    lines = []
    with _State.lock:
        _State.captures.append(lines)
    try:
        yield lines
    finally:
        with _State.lock:
            for i, c in enumerate(_State.captures):
                if c is lines:
                    del _State.captures[i]
                    break
