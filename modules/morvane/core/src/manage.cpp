#include "morvane/manage.hpp"

namespace morvane {

std::vector<std::pair<std::int64_t, std::int64_t>> erase_steps(std::int64_t addr, std::int64_t len,
                                                               bool single) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (single) {
    out.emplace_back(addr, len);
    return out;
  }
  constexpr std::int64_t kStep = 0x10000;
  for (std::int64_t idx = 0; idx < len;) {
    std::int64_t mod = addr % kStep;
    if (mod < 0) mod += kStep;  // distance to the next multiple above, as Python computes it
    std::int64_t cur = kStep - mod;
    if (len - idx < cur) cur = len - idx;
    out.emplace_back(addr, cur);
    addr += cur;
    idx += cur;
  }
  return out;
}

std::vector<std::int64_t> chunk_lengths(std::int64_t len, std::int64_t step) {
  std::vector<std::int64_t> out;
  for (std::int64_t idx = 0; idx < len;) {
    const std::int64_t cur = idx + step < len ? step : len - idx;
    out.push_back(cur);
    idx += cur;
  }
  return out;
}

std::string py_hex(std::int64_t v) { return v < 0 ? "-0x" + hex(v).substr(1) : "0x" + hex(v); }

std::string memrbf_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                        std::int64_t len) {
  std::string name = memrbf;
  if (memrbf == "memrbf")
    name = "Thread" + std::to_string(line_id) + "_" + memrbf + "_" + py_hex(addr) + "_" + py_hex(len) + ".bin";
  if (name.empty()) name = "Thread" + std::to_string(line_id) + "_memrbf";
  return name;
}

std::string memrbf_test_name(std::int64_t line_id, const std::string& memrbf, std::int64_t addr,
                             std::int64_t len) {
  return std::to_string(line_id) + memrbf + "_" + py_hex(addr) + "_" + py_hex(len) + ".bin";
}

}  // namespace morvane
