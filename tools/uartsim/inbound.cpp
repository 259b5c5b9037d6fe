/*
 * Counts each chunk the host sends and logs it raw, or as two lowercase hex digits per byte. It
 * then hands the chunk to the device's commands (unless --no-commands) and to the --answer check.
 * A failed log write is reported once and stops further logging, and take() returns false from
 * then on.
 */
#include "inbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device.h"
#include "files.h"

bool Inbound::openLog()
{
  if (opt_.log.empty()) return true;
  logFd_ = open(opt_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd_ < 0) {
    std::fprintf(stderr, "uartsim: cannot open log %s: %s\n", opt_.log.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

void Inbound::closeLog()
{
  if (logFd_ >= 0) (void)close(logFd_);
  logFd_ = -1;
}

bool Inbound::take(const uint8_t *p, size_t n)
{
  received_ += n;
  const uint8_t *logged = p;
  size_t loggedBytes = n;
  if (opt_.logHex) {
    hex_.clear();
    for (size_t i = 0; i < n; ++i) {
      static const char digits[] = "0123456789abcdef";
      hex_.push_back(digits[p[i] >> 4]);
      hex_.push_back(digits[p[i] & 0xF]);
    }
    logged = reinterpret_cast<const uint8_t *>(hex_.data());
    loggedBytes = hex_.size();
  }
  if (logFd_ >= 0 && !logFailed_ && !writeAll(logFd_, logged, loggedBytes)) {
    std::fprintf(stderr, "uartsim: log write failed: %s\n", std::strerror(errno));
    logFailed_ = true;
  }
  if (opt_.commands) device_.receive(p, n, tx_);
  if (expectationMet(p, n)) tx_.push(opt_.reply);
  return !logFailed_;
}

bool Inbound::expectationMet(const uint8_t *p, size_t n)
{
  // After the first match nothing more is checked, so the reply goes out once.
  if (expect_.empty() || seen_) return false;
  tail_.append(reinterpret_cast<const char *>(p), n);
  if (tail_.find(expect_) != std::string::npos) {
    seen_ = true;
    return true;
  }
  // Keeps the last expect.size()-1 bytes, enough for a match split across chunks. With "ABC"
  // expected, "xAB" keeps "AB", and a following "C" then matches.
  if (tail_.size() >= expect_.size()) tail_.erase(0, tail_.size() - (expect_.size() - 1));
  return false;
}
