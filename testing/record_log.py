"""Image records of the Download module that keep every change made to them, in order, as it
happens: a state the module holds only for a moment is seen however busy the machine is. The
module (and every line that uses it) makes its records through Download.DLDStat, read at each
use, so a test puts the recording kind in its place."""


def recording_records(monkeypatch, download):
    """From now on every record made is a recording one; returns the log of a record: its
    (dldstate, dlderrval) pairs and its processed sizes, each as written, repeats folded."""
    logs = {}

    class RecordingStat(download.DLDStat):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name not in ("dldstate", "dlderrval", "processize"):
                return
            states, sizes = logs.setdefault(self, ([], []))  # keyed by the record itself
            seq, v = ((sizes, value) if name == "processize" else
                      (states, (self.__dict__["dldstate"], self.__dict__.get("dlderrval", 0))))
            if not seq or seq[-1] != v:
                seq.append(v)

    monkeypatch.setattr(download, "DLDStat", RecordingStat)
    return lambda rec: logs[rec]
