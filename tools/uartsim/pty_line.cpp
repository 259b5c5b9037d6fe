// The line as a pseudo-terminal: its slave linked as DIR/COMn (or, for a
// host that maps the port itself, its path written to --name-file), the
// device on the master. The slave is held open so that the master never
// reads EIO while no program has the port open.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "byteline.h"
#include "files.h"
#include "pty.h"

namespace {

class PtyLine : public ByteLine {
public:
  PtyLine(const Options &opt, Receive receive) : ByteLine(opt, std::move(receive)) {}

  bool open(const Options &opt)
  {
    if (!uartbox_test::openPtyPair(&pty_)) {
      std::fprintf(stderr, "uartsim: cannot open a pty: %s\n", std::strerror(errno));
      return false;
    }
    fd_ = pty_.master;
    if (!opt.nameFile.empty()) {
      if (!writeWhole(opt.nameFile, pty_.slavePath + "\n")) {
        std::fprintf(stderr, "uartsim: cannot write %s: %s\n", opt.nameFile.c_str(),
                     std::strerror(errno));
        return false;
      }
      std::printf("uartsim: %s named in %s (baud %ld, stream %s)\n", pty_.slavePath.c_str(),
                  opt.nameFile.c_str(), opt.baud, opt.stream.c_str());
    } else {
      std::string link = opt.dir + "/" + opt.port;
      struct stat st {};
      if (lstat(link.c_str(), &st) == 0) {
        // A link left by a killed run is replaced; anything else is not ours.
        if (!S_ISLNK(st.st_mode)) {
          std::fprintf(stderr, "uartsim: %s exists and is not a link\n", link.c_str());
          return false;
        }
        (void)unlink(link.c_str());
      }
      if (symlink(pty_.slavePath.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "uartsim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return false;
      }
      link_ = link;
      std::printf("uartsim: %s -> %s (baud %ld, stream %s)\n", link_.c_str(),
                  pty_.slavePath.c_str(), opt.baud, opt.stream.c_str());
    }
    std::fflush(stdout);
    return true;
  }

  State connect(Clock::time_point) override { return State::Ready; }
  void unplug(int, Clock::time_point, TxQueue &) override {} // only a socket's line is pulled

  Totals close() override
  {
    Totals t = finishRuns();
    if (!link_.empty()) (void)unlink(link_.c_str());
    (void)::close(pty_.slaveHold);
    if (fd_ >= 0) (void)::close(fd_);
    return t;
  }

protected:
  bool hungUp() override { return false; }

private:
  uartbox_test::PtyPair pty_;
  std::string link_;
};

} // namespace

std::unique_ptr<Line> openPtyLine(const Options &opt, Line::Receive receive)
{
  auto line = std::make_unique<PtyLine>(opt, std::move(receive));
  if (!line->open(opt)) return nullptr;
  return line;
}
