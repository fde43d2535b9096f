"""Result codes, per-image download states, limits and the protocol test switch.

Stand-in for the maker's error-code module. Rules every code keeps:
- 0 is success and 1 is Morvane's NACK; no name here has either value;
- every result code is >= 0x100, distinct, fits in 32 bits unsigned, and is never 0x70
  (Download's own preamble result);
- CrcCheckError, CommandIDError and LenCrcCheckError are also the words the target's agent
  sends in a NACK for a frame CRC fault, an identifier fault and a length CRC-8 fault.
"""

# frame and link results
UartReadWriteTimeOutErr = 0x101
CrcCheckError = 0x102
LenCrcCheckError = 0x103
CommandMissMatchErr = 0x104
SequenceCheckError = 0x105
CommandIDError = 0x106
RspDataLenErr = 0x107
MsgMaxCntErr = 0x108
PreambleNoRspErr = 0x109
DownloadBreakError = 0x10A
CmdParaError = 0x10B
ImageSizeErr = 0x10C

# file results
FileNotExistErr = 0x201
FileCheckErr = 0x202
InvalidBodyKeyHashError = 0x203

# line results
LineBusyError = 0x301
LineExceptError = 0x302
LineNoNumError = 0x303
LineNotExistError = 0x304
CreateLineFailError = 0x305
ComOpenFailErr = 0x306
AgentBootSyncErr = 0x307
AgNotSyncInvRstErr = 0x308
UnknownExceptError = 0x309
UnknownImageError = 0x30A

# download states (stored per image and reported unchanged)
gdldidle = 0
gdldstart = 1
gdldsuccess = 2
gdldfail = 3
gdldskip = 4
gdldfailsyning = 5
gdldfailsynsuc = 6
gdldfailsynfail = 7

# limits
gMaxLineNum = 8
gMaxDldFileNum = 16

# The protocol test mode is on while the configuration's test-protocol text equals this.
TestProtocolMagic = "lpc-fault-injection-test"
