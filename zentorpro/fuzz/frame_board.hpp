#pragma once
// The frame engine's side of the engine targets: the scenarios that bring it to each state where
// a board's bytes arrive, and a board that answers what it waits for.
//
// Scenario (first input byte, modulo the count): a list burned by itself after the connect, a
// list started by its owner, exports of several lengths, eFuse read, read lock, unlock, reset,
// erase all, a closing erase-all only, a list of one named image, a secure connect.
// Options (third byte): bit 0 flash boot (else ROM boot), 1 the owner closes when done, 2-3 the
// erase mode, 4 formal frames, 5 no presence checks, 6 no echo, 7 the connect reply names
// another chip than the loader's (the loader is skipped), and for a list a version 2 package.
#include <functional>
#include <string>

#include "engine_fuzz_rig.hpp"
#include "pkggen/pkg_builder.hpp"
#include "zentor/engine/wifi_burn_ctrl.hpp"
#include "zentor/frames.hpp"
#include "zentor/package.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace enginefuzz {

using FrameRig = Rig<zentor::WifiBurnCtrl>;

constexpr uint8_t kFrameChip = 0x21;
constexpr uint32_t kExportLengths[] = {0, 1, 128, 1500, 8192, 65536};

enum FrameScenario : int {
  kFrameAutoList,
  kFrameOwnerList,
  kFrameExport0,
  kFrameExportLast = kFrameExport0 + static_cast<int>(sizeof kExportLengths / sizeof kExportLengths[0]) - 1,
  kFrameEfuse,
  kFrameReadLock,
  kFrameUnlock,
  kFrameReset,
  kFrameEraseAll,
  kFrameOnlyEraseAll,
  kFrameOnlyNamed,
  kFrameSecure,
  kFrameScenarioCount
};

// The packages a list burns: loader, a plain image, a type 2 image and a radio configuration.
inline const zentor::BinList& FramePackage(int version) {
  static zentor::BinList lists[2];
  zentor::BinList& list = lists[version == 2 ? 1 : 0];
  if (list.empty()) {
    pkggen::PkgBuilder b(version);
    if (version == 2) b.name("pkg-v2");
    b.add(pkggen::Image{"loader.bin", 0, 0, 0, pkggen::LoaderBytes(kFrameChip, 64, 1500), 0, 1, {}});
    b.add(pkggen::Image{"app.bin", 1, 0x10000, 0x1001, {}, 3000, 11, {}});
    b.add(pkggen::Image{"boot.bin", 2, 0x8000, 0x800, {}, 700, 13, {}});
    b.add(pkggen::Image{"nv.bin", 13, 0x80000, 0x2000, {}, 5000, 12, {}});
    const std::string path = Scratch::get().file("fw" + std::to_string(version) + ".fwpkg");
    b.write(path);
    std::string name;
    zentor::ParseFirmwarePackage(path, list, name);
    if (list.empty()) std::abort();
  }
  return list;
}

// The board's memory of the exchange: what an export still has to send.
struct FrameBoard {
  int scenario = 0;
  uint8_t options = 0;
  bool acted = false;         // the owner's command went out
  uint32_t exportLength = 0;  // 0: no export
  uint32_t exportLeft = 0;
  uint8_t exportBlock = 1;
  Bytes lastBlock_;   // the export block sent last
  Bytes exportData;   // every byte the header announced, as the blocks carry them
  int rawAtExport = -1;  // the rig's raw pieces when the export command went out

  bool flashBoot() const { return options & 1; }

  // The engine's settings for this scenario (on the worker, before the port opens).
  void configure(zentor::WifiBurnCtrl& e) const {
    zentor::BurnOptions& o = e.burnOptions;
    o.bootMode = flashBoot() ? zentor::BootMode::kFlashBoot : zentor::BootMode::kRomBoot;
    o.closeOwnerWhenDone = options & 2;
    o.eraseMode = static_cast<zentor::EraseMode>((options >> 2) & 3);
    o.formal = options & 16;
    o.noReconnect = options & 32;
    o.clearLog = options & 64;
    o.secureConnect = scenario == kFrameSecure;
    o.autoBurn = scenario == kFrameAutoList || scenario == kFrameOnlyEraseAll || scenario == kFrameOnlyNamed;
    if (scenario == kFrameOnlyEraseAll) e.SetOnlyEraseAll(1);
    if (scenario == kFrameOnlyNamed) e.SetOnlyBurnList({"NV.BIN"});
  }

  // Owner's part before the board speaks: the list, then the connect.
  void start(FrameRig& r) {
    if (scenario >= kFrameExport0 && scenario <= kFrameExportLast)
      exportLength = kExportLengths[scenario - kFrameExport0];
    r.eng->SetBinList(FramePackage(options & 128 ? 2 : 1));
    r.eng->StartConnecting();
  }

  // What the owner does once connected.
  bool act(FrameRig& r) {
    if (acted) return false;
    acted = true;
    zentor::WifiBurnCtrl& e = *r.eng;
    switch (scenario) {
      case kFrameOwnerList: e.SendNextCommand(); return true;
      case kFrameEfuse: e.ReadEfuse(0, 256); return true;
      case kFrameReadLock: e.ReadLock(); return true;
      case kFrameUnlock: e.Unlock(); return true;
      case kFrameReset: e.ResetBoard(); return true;
      case kFrameEraseAll: e.EraseAll(); return true;
      default:
        if (exportLength) {
          rawAtExport = r.rawPieces;
          e.ExportToFile(Scratch::get().file("export.bin"), 0x10000, exportLength);
          return true;
        }
        return false;
    }
  }

  // The next thing the board sends in the engine's state; empty: nothing (the owner may act).
  // Variants: a reply refused (bit 0) or naming another code (bits 1-7); a flash marker cut
  // short; an export announcing another size, repeating its last block or ending early.
  Bytes answer(int state, uint8_t v) {
    using zentor::EngineState;
    const uint8_t code = options & 128 ? kFrameChip + 1 : kFrameChip;
    const uint8_t status = v & 1 ? zentor::kAckStatusRefused : 0;
    switch (static_cast<EngineState>(state)) {
      case EngineState::kConnectRomBoot: return zentor::BuildAckFrame(status, v >> 1 ? v >> 1 : code);
      case EngineState::kConnectFlashBoot:
        if (v & 1) return {0xDE, 0xAD, 0xEF, 0xBE};  // the marker's tail, then its head
        return {0xEF, 0xBE, 0xAD, 0xDE, '\r', '\n'};
      case EngineState::kListDone:
      case EngineState::kWaitImageReply:
      case EngineState::kUploadWaitReply:
      case EngineState::kExportSent:
      case EngineState::kImageCommandSent:
      case EngineState::kEfuseReadSent:
      case EngineState::kLockCommandSent:
      case EngineState::kResetCommandSent: return zentor::BuildAckFrame(status, v >> 1);
      case EngineState::kUploadWaitHeader:
        exportLeft = v ? static_cast<uint32_t>(v) * 300 : exportLength;
        exportBlock = 1;
        lastBlock_.clear();
        exportData.clear();
        for (uint32_t left = exportLeft; left > 0;) {
          const uint32_t n = std::min<uint32_t>(left, left > zentor::ymodem::kShortDataSize
                                                          ? zentor::ymodem::kLongDataSize
                                                          : zentor::ymodem::kShortDataSize);
          const Bytes part = pkggen::SeededBytes(n, left);
          exportData.insert(exportData.end(), part.begin(), part.end());
          left -= n;
        }
        return zentor::BuildHeaderBlock(0, "export.bin", std::to_string(exportLeft));
      case EngineState::kUploadReceiving: {
        if (v & 1 && !lastBlock_.empty()) return lastBlock_;
        if (exportLeft == 0 || v & 2) return {zentor::ymodem::kEot};
        const bool longBlock = exportLeft > zentor::ymodem::kShortDataSize;
        const size_t n = std::min<size_t>(exportLeft, longBlock ? zentor::ymodem::kLongDataSize
                                                                : zentor::ymodem::kShortDataSize);
        const uint8_t* data = exportData.data() + (exportData.size() - exportLeft);
        exportLeft -= static_cast<uint32_t>(n);
        const uint8_t number = exportBlock++;
        lastBlock_ = longBlock ? zentor::BuildDataBlock(number, data, n)
                               : zentor::BuildShortBlock(number, data, n);
        return lastBlock_;
      }
      case EngineState::kUploadWaitClosing: return zentor::BuildClosingBlock();
      default: return SenderAnswer(state, v);
    }
  }

  bool step(FrameRig& r, uint8_t variant = 0, Bytes* sent = nullptr) { return StepBoard(*this, r, variant, sent); }
};

inline void ConfigureFrameBoard(FrameBoard& board, const Header& h) {
  board.scenario = h.scenario % kFrameScenarioCount;
  board.options = h.options;
}

}  // namespace enginefuzz
