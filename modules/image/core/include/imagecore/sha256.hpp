#pragma once
// SHA-256 is the modules' shared one (mcore/sha256.hpp); the head code hashes byte views.
#include "imagecore/bytes.hpp"
#include "mcore/sha256.hpp"

namespace imagecore {

using mcore::Digest;
using mcore::Sha256;

inline Digest sha256(ByteView v) { return mcore::sha256(v.data(), v.size()); }

}  // namespace imagecore
