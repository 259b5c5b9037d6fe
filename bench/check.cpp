// check: holds what a program received against the seeded sequence.
//
//   check SEED LOG|- BIN DRAINS [RING]
//
// LOG is the log of uartsim's PACE (times, emitted count, ranges the pty refused),
// or "-" with the count as "-N" for a flood (check SEED -N BIN DRAINS).
// BIN holds the received bytes; DRAINS one "walltime count" line per drain.
// The sequence repeats every P bytes, so each received run is placed at the
// earliest position after the previous run that the device had emitted by
// the drain's end and that the pty accepted; a run with no such position
// counts as duplicated or reordered. With RING, drains that followed more
// than RING emitted bytes are checked to be exactly the newest RING bytes:
// one run, RING long, ending within the reader's lag of the line.
// Prints "metric value" lines.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "sequence.h"

namespace {

struct Drain {
  double t;
  size_t n;
};

std::vector<uint8_t> readAll(const char *path)
{
  std::vector<uint8_t> v;
  FILE *f = std::fopen(path, "rb");
  if (!f) return v;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  (void)std::fclose(f);
  return v;
}

double median(std::vector<double> v)
{
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 5) {
    std::fprintf(stderr, "usage: check SEED LOG|-N BIN DRAINS [RING]\n");
    return 2;
  }
  const uint32_t seed = uint32_t(std::strtoul(argv[1], nullptr, 10)) % 65536u;
  const long ring = argc > 5 ? std::atol(argv[5]) : 0;

  // Emission over time and the ranges the pty refused.
  std::vector<std::pair<double, uint64_t>> times;
  std::vector<std::pair<uint64_t, uint64_t>> refused;
  uint64_t emitted = 0;
  bool flood = argv[2][0] == '-';
  if (flood) {
    emitted = std::strtoull(argv[2] + 1, nullptr, 10);
  } else {
    FILE *f = std::fopen(argv[2], "r");
    if (!f) {
      std::fprintf(stderr, "check: no log %s\n", argv[2]);
      return 2;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      double t;
      unsigned long long a, b;
      if (std::sscanf(line, "T %lf %llu", &t, &a) == 2) times.push_back({t, a});
      else if (std::sscanf(line, "D %llu %llu", &a, &b) == 2) refused.push_back({a, b});
      else if (std::sscanf(line, "END %llu %llu", &a, &b) == 2) emitted = a;
    }
    (void)std::fclose(f);
  }
  auto emittedBy = [&](double t) -> uint64_t {
    if (flood) return emitted;
    uint64_t e = 0;
    for (auto &p : times)
      if (p.first <= t) e = std::max(e, p.second);
    return e;
  };
  uint64_t refusedTotal = 0;
  for (auto &r : refused) refusedTotal += r.second - r.first;
  // The device program's own stalls: a UART is never late, but uartsim
  // sends what came due while it waited in one write, and a pty takes
  // about 13 KB at once however empty it is. What the pty refused of a
  // write larger than kBurst is the device's loss, not the reader's.
  const uint64_t kBurst = 12288;
  uint64_t burstRefused = 0;
  double deviceGapMs = 0;
  for (size_t i = 1; i < times.size(); i++) {
    deviceGapMs = std::max(deviceGapMs, (times[i].first - times[i - 1].first) * 1e3);
    uint64_t from = times[i - 1].second, to = times[i].second;
    if (to - from <= kBurst) continue;
    for (auto &r : refused)
      if (r.first >= from && r.first < to) burstRefused += r.second - r.first;
  }
  auto accepted = [&](uint64_t a, uint64_t b) { // [a, b) all taken by the pty
    for (auto &r : refused)
      if (a < r.second && r.first < b) return false;
    return true;
  };

  // One period of the sequence and an index of its 8-byte windows.
  std::vector<uint8_t> per;
  {
    uartbox_test::Sequence s(seed);
    do per.push_back(s.next());
    while (s.state() != seed && per.size() < 70000);
  }
  const size_t P = per.size();
  const int W = 8;
  auto key = [&](const uint8_t *p, int w) {
    uint64_t k = 0;
    for (int i = 0; i < w; i++) k = (k << 8) | p[i];
    return k;
  };
  std::unordered_multimap<uint64_t, uint32_t> index;
  {
    std::vector<uint8_t> ext(per);
    ext.insert(ext.end(), per.begin(), per.begin() + W);
    for (size_t i = 0; i < P; i++) index.insert({key(&ext[i], W), uint32_t(i)});
  }

  std::vector<uint8_t> rx = readAll(argv[3]);
  std::vector<Drain> drains;
  {
    FILE *f = std::fopen(argv[4], "r");
    double t;
    unsigned long long n;
    if (f) {
      while (std::fscanf(f, "%lf %llu", &t, &n) == 2) drains.push_back({t, size_t(n)});
      (void)std::fclose(f);
    }
  }

  uint64_t matched = 0, misplaced = 0, garbage = 0;
  int64_t prevEnd = -1; // absolute index of the last placed byte
  uint64_t prevE = 0;
  size_t off = 0;
  int ringChecked = 0, ringExact = 0;
  std::vector<double> lagMs;
  const double rate = (!flood && times.size() > 1 && times.back().first > times.front().first)
                          ? double(times.back().second) / (times.back().first - times.front().first)
                          : 0;
  for (const Drain &d : drains) {
    size_t n = std::min(d.n, rx.size() - off);
    const uint8_t *r = rx.data() + off;
    off += n;
    uint64_t E = emittedBy(d.t);
    int runs = 0;
    size_t lastRunLen = 0;
    int64_t lastMod = -1;
    size_t pos = 0;
    while (pos < n) {
      int w = int(std::min<size_t>(W, n - pos));
      std::vector<uint32_t> cands;
      if (w == W) {
        auto range = index.equal_range(key(r + pos, W));
        for (auto it = range.first; it != range.second; ++it) cands.push_back(it->second);
      } else {
        for (size_t m = 0; m < P; m++) {
          bool ok = true;
          for (int j = 0; j < w && ok; j++) ok = per[(m + j) % P] == r[pos + j];
          if (ok) cands.push_back(uint32_t(m));
        }
      }
      if (cands.empty()) {
        garbage++;
        pos++;
        continue;
      }
      // Longest run among the candidates, then the earliest feasible place.
      size_t best = 0;
      std::vector<std::pair<uint32_t, size_t>> runsAt;
      for (uint32_t m : cands) {
        size_t L = 0;
        while (pos + L < n && per[(m + L) % P] == r[pos + L]) L++;
        runsAt.push_back({m, L});
        best = std::max(best, L);
      }
      int64_t place = -1;
      uint32_t placedMod = 0;
      for (auto &c : runsAt) {
        if (c.second != best) continue;
        int64_t a = int64_t(c.first);
        if (a <= prevEnd) a += ((prevEnd - a) / int64_t(P) + 1) * int64_t(P);
        for (; a + int64_t(best) <= int64_t(E); a += int64_t(P)) {
          if (accepted(uint64_t(a), uint64_t(a) + best)) break;
        }
        if (a + int64_t(best) <= int64_t(E) && (place < 0 || a < place)) {
          place = a;
          placedMod = c.first;
        }
      }
      if (place < 0) {
        misplaced += best;
      } else {
        matched += best;
        prevEnd = place + int64_t(best) - 1;
      }
      runs++;
      lastRunLen = best;
      lastMod = int64_t((placedMod + best - 1) % P);
      if (place < 0) lastMod = -1;
      pos += best;
    }
    if (ring > 0 && !flood && E - prevE > uint64_t(ring) + 64 && &d != &drains.back()) {
      ringChecked++;
      bool exact = n == size_t(ring) && runs == 1 && lastRunLen == size_t(ring) && lastMod >= 0;
      if (exact) {
        uint64_t lag = (uint64_t(E % P) + P - uint64_t(lastMod) - 1) % P;
        if (rate > 0) lagMs.push_back(double(lag) / rate * 1e3);
        ringExact++;
      }
    }
    prevE = E;
  }
  uint64_t lost = emitted > matched ? emitted - matched : 0;
  std::printf("emitted %llu\n", (unsigned long long)emitted);
  std::printf("refused_by_pty %llu\n", (unsigned long long)refusedTotal);
  std::printf("received %llu\n", (unsigned long long)rx.size());
  std::printf("lost %llu\n", (unsigned long long)lost);
  std::printf("lost_pct %.4f\n", emitted ? 100.0 * double(lost) / double(emitted) : 0.0);
  std::printf("delivered_pct %.4f\n",
              emitted ? 100.0 * double(emitted - lost) / double(emitted) : 100.0);
  std::printf("dup_or_reordered %llu\n", (unsigned long long)misplaced);
  // Shares of the line: what the pty refused (the reader left it full) is
  // part of what was lost; duplicated or reordered bytes were received.
  std::printf("refused_pct %.4f\n", emitted ? 100.0 * double(refusedTotal) / double(emitted) : 0.0);
  std::printf("dup_or_reordered_pct %.4f\n",
              emitted ? 100.0 * double(misplaced) / double(emitted) : 0.0);
  std::printf("garbage %llu\n", (unsigned long long)garbage);
  if (!flood) {
    std::printf("device_gap_ms_max %.2f\n", deviceGapMs);
    std::printf("burst_refused %llu\n", (unsigned long long)burstRefused);
    uint64_t own = lost > burstRefused ? lost - burstRefused : 0;
    std::printf("lost_not_burst_pct %.4f\n", emitted ? 100.0 * double(own) / double(emitted) : 0.0);
  }
  if (ring > 0 && !flood) {
    std::printf("ring_drains %d\n", ringChecked);
    std::printf("ring_exact %d\n", ringExact);
    if (!lagMs.empty()) {
      std::printf("ring_lag_ms_median %.2f\n", median(lagMs));
      std::printf("ring_lag_ms_max %.2f\n", *std::max_element(lagMs.begin(), lagMs.end()));
    }
  }
  return 0;
}
