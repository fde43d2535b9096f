#pragma once
// The bytes a YMODEM send carries: a whole file read until it ends, or one image's byte range
// of a package. The sender asks it for one 1024-byte block at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zentor/regular_file.hpp"

namespace zentor {

class TransferSource {
 public:
  // The whole file, read on from its start until a read comes up short.
  static TransferSource WholeFile();
  // [offset, offset + length) of the file; a range that is not all there fails the transfer.
  static TransferSource Range(uint64_t offset, uint64_t length);

  // The version of the file the bytes must come from (a known stamp); see Changed.
  void Expect(const FileStamp& stamp) { expected_ = stamp; }

  // Opens path into `file` (closed first by the caller) at the start of the bytes; false when
  // it cannot be opened or positioned (file is then closed).
  bool Open(std::FILE*& file, const std::string& path);

  // Whether the open file is no longer the expected version (another file now stands at the
  // path, or it was rewritten). Asked after every read, so no block of a changed file goes out
  // unnoticed. Always false without an expected stamp.
  bool Changed(std::FILE* file) const;

  enum class Block { kFull, kShort, kFailed };
  // Reads the next block into data (room for 1024 bytes); n its length. kFull: 1024 bytes that
  // leave more to send, kShort: the last block, kFailed: a range came up short. `first` (the
  // block after the header) is judged by its length alone, so a range of exactly 1024 bytes is
  // followed by an empty block, as for a whole file.
  Block Next(std::FILE* file, uint8_t* data, size_t& n, bool first);

  // The block read last, again (a repeated request). false: none yet; the caller ignores the
  // request. `ok` false: it could no longer be read.
  bool Last(std::FILE* file, uint8_t* data, size_t& n, bool& ok) const;

 private:
  bool bounded_ = false;
  uint64_t offset_ = 0;
  uint64_t end_ = 0;
  uint64_t pos_ = 0;        // next byte to read (ranges)
  uint64_t lastStart_ = 0;  // the block read last (ranges)
  size_t lastLength_ = 0;
  bool haveLast_ = false;
  FileStamp expected_;
};

}  // namespace zentor
