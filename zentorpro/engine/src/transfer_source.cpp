/*
 * Feeds the YMODEM sender's data blocks from a file. The source is either the whole file read in
 * sequence or the range [offset, offset+length), with a seek before each block. Open positions the
 * stream, and Next fills one block and tells whether more follow. Last re-reads the range's most
 * recent block, and Changed compares the open file with an expected stamp.
 */
#include "zentor/engine/transfer_source.hpp"

#include <sys/types.h>
#include <unistd.h>

#include "zentor/regular_file.hpp"
#include "zentor/ymodem_blocks.hpp"

namespace zentor {

TransferSource TransferSource::WholeFile() { return TransferSource(); }

TransferSource TransferSource::Range(uint64_t offset, uint64_t length) {
  TransferSource s;
  s.bounded_ = true;
  s.offset_ = offset;
  s.end_ = offset + length;
  s.pos_ = offset;
  return s;
}

bool TransferSource::Open(std::FILE*& file, const std::string& path) {
  // Never blocks on a FIFO put in the package's place since it was checked.
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return false;
  }
  // Only a range seeks. When the seek fails, the stream is closed so the caller never holds a
  // half-positioned file.
  if (bounded_ && fseeko(file, static_cast<off_t>(offset_), SEEK_SET) != 0) {
    std::fclose(file);
    file = nullptr;
    return false;
  }
  return true;
}

bool TransferSource::Changed(std::FILE* file) const {
  // With no expected stamp nothing counts as changed; with one, a missing stream counts as
  // changed.
  return expected_.known && (!file || StampOf(::fileno(file)) != expected_);
}

TransferSource::Block TransferSource::Next(std::FILE* file, uint8_t* data, size_t& n, bool first) {
  if (!bounded_) {
    n = file ? std::fread(data, 1, ymodem::kLongDataSize, file) : 0;
    // If a file ends exactly on a block boundary, its last block reports kFull, and the next call
    // gives kShort with n = 0.
    return n == ymodem::kLongDataSize ? Block::kFull : Block::kShort;
  }
  size_t want = ymodem::kLongDataSize;
  // The final block is cut to what remains of the range: with 100 bytes left, want is 100.
  if (end_ - pos_ < want) want = static_cast<size_t>(end_ - pos_);
  n = 0;
  if (file && want > 0 && fseeko(file, static_cast<off_t>(pos_), SEEK_SET) == 0)
    n = std::fread(data, 1, want, file);
  // A short read or a failed seek fails the block instead of sending it partly filled.
  if (n < want) return Block::kFailed;  // the range is not all there
  lastStart_ = pos_;
  lastLength_ = n;
  haveLast_ = true;
  pos_ += n;
  const bool more = n == ymodem::kLongDataSize && (first || pos_ < end_);
  return more ? Block::kFull : Block::kShort;
}

bool TransferSource::Last(std::FILE* file, uint8_t* data, size_t& n, bool& ok) const {
  if (!haveLast_) return false;
  n = 0;
  if (file && lastLength_ > 0 && fseeko(file, static_cast<off_t>(lastStart_), SEEK_SET) == 0)
    n = std::fread(data, 1, lastLength_, file);
  // Returns false only when Next has stored no block. ok is false when the re-read comes back
  // short.
  ok = n >= lastLength_;
  return true;
}

}  // namespace zentor
