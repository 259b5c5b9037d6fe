/*
** Line settings through the kernel's termios2 interface, which takes any
** speed (BOTHER). This file must not see <termios.h>: glibc's struct
** termios and the kernel's clash.
*/
#include "internal.h"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

namespace ubx {

namespace {

const tcflag_t kFraming = CSIZE | PARENB;

int getTermios(int fd, termios2 *t) { return ioctl(fd, TCGETS2, t); }
int setTermios(int fd, const termios2 *t) { return ioctl(fd, TCSETS2, t); }

/* DCB to termios, on top of the current settings. Returns 0 or a Windows
** error code; *t is untouched on error. */
DWORD dcbToTermios(const DCB &d, termios2 *t)
{
  /* 0 would hang up (B0); a rate whose 32 bits read as negative is a
  ** mistake, not a line speed. */
  if (d.BaudRate == 0 || d.BaudRate > 0x7FFFFFFFu) return ERROR_INVALID_PARAMETER;
  if (d.ByteSize < 5 || d.ByteSize > 8) return ERROR_INVALID_PARAMETER;
  if (d.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
  if (d.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
  /* On the wire, CSTOPB with five data bits is 1.5 stop bits, so 1.5
  ** exists only with five and 2 only with more. */
  if (d.StopBits == ONE5STOPBITS && d.ByteSize != 5) return ERROR_INVALID_PARAMETER;
  if (d.StopBits == TWOSTOPBITS && d.ByteSize == 5) return ERROR_INVALID_PARAMETER;
  /* What a tty cannot do is refused rather than ignored. */
  if (d.fOutxDsrFlow || d.fDsrSensitivity || d.fNull || d.fErrorChar)
    return ERROR_INVALID_PARAMETER;
  if (d.fDtrControl == DTR_CONTROL_HANDSHAKE || d.fRtsControl == RTS_CONTROL_TOGGLE)
    return ERROR_INVALID_PARAMETER;
  if ((d.fOutX || d.fInX) && d.XonChar == d.XoffChar) return ERROR_INVALID_PARAMETER;

  termios2 n = *t;
  n.c_cflag &= ~(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL);
  n.c_cflag |= BOTHER | CREAD; /* input speed follows output speed */
  n.c_ospeed = n.c_ispeed = d.BaudRate;
  static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  n.c_cflag |= sizes[d.ByteSize - 5];
  switch (d.Parity) {
  case ODDPARITY: n.c_cflag |= PARENB | PARODD; break;
  case EVENPARITY: n.c_cflag |= PARENB; break;
  case MARKPARITY: n.c_cflag |= PARENB | CMSPAR | PARODD; break;
  case SPACEPARITY: n.c_cflag |= PARENB | CMSPAR; break;
  default: break;
  }
  if (d.StopBits != ONESTOPBIT) n.c_cflag |= CSTOPB;
  /* CRTSCTS is CTS output flow and RTS input flow in one; either half asks
  ** for it. CLOCAL stays in every mode: a COM port never hangs up when
  ** carrier detect drops, and a tty without it would (CD is read through
  ** Getflag, not obeyed). */
  bool hardware = d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE;
  n.c_cflag |= CLOCAL | (hardware ? CRTSCTS : 0);

  n.c_iflag &= ~(INPCK | IXON | IXOFF | IXANY);
  if (d.fParity) n.c_iflag |= INPCK;
  if (d.fOutX) n.c_iflag |= IXON;
  if (d.fInX) n.c_iflag |= IXOFF;
  n.c_cc[VSTART] = cc_t(d.XonChar);
  n.c_cc[VSTOP] = cc_t(d.XoffChar);
  *t = n;
  return 0;
}

/*
** The rate the UART really runs at. The 8250 driver (ttyS: major 4, minors
** from 64) reads back the rate it was asked for, while the chip divides
** its base clock by a whole number: 12345 at a base of 115200 is 12800.
** Other drivers read back what they made, or report no base.
*/
uint64_t rateMade(int fd, uint64_t readBack)
{
  struct stat st;
  serial_struct ss{};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 4 ||
      minor(st.st_rdev) < 64 || ioctl(fd, TIOCGSERIAL, &ss) != 0 || ss.baud_base <= 0 ||
      readBack == 0)
    return readBack;
  const uint64_t base = uint64_t(ss.baud_base);
  uint64_t divisor = (base + readBack / 2) / readBack;
  return base / (divisor ? divisor : 1);
}

/* termios to DCB: the fields a tty holds. */
void termiosToDcb(const termios2 &t, DCB *d)
{
  d->BaudRate = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
  case CS5: d->ByteSize = 5; break;
  case CS6: d->ByteSize = 6; break;
  case CS7: d->ByteSize = 7; break;
  default: d->ByteSize = 8; break;
  }
  if (!(t.c_cflag & PARENB)) d->Parity = NOPARITY;
  else if (t.c_cflag & CMSPAR) d->Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  else d->Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
  if (!(t.c_cflag & CSTOPB)) d->StopBits = ONESTOPBIT;
  else d->StopBits = d->ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  d->fParity = (t.c_iflag & INPCK) ? 1 : 0;
  d->fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1 : 0;
  d->fOutX = (t.c_iflag & IXON) ? 1 : 0;
  d->fInX = (t.c_iflag & IXOFF) ? 1 : 0;
  d->XonChar = char(t.c_cc[VSTART]);
  d->XoffChar = char(t.c_cc[VSTOP]);
}

} // namespace

static_assert(sizeof(termios2) <= sizeof(Port::foundTermios), "termios2 outgrew its copy");

DWORD lineOpen(Port *p)
{
  termios2 t;
  if (getTermios(p->fd, &t) != 0) return errnoToError(errno);
  std::memcpy(p->foundTermios, &t, sizeof t);
  p->foundKept = true;
  t.c_iflag &=
      ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXANY | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag |= CREAD | CLOCAL;
  /* VMIN 0 would make an empty non-blocking read return 0, like end of
  ** file; with 1 it gives EAGAIN. */
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (setTermios(p->fd, &t) != 0) return errnoToError(errno);
  p->framing = t.c_cflag & kFraming;
  p->rtsControl = (t.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  return 0;
}

DWORD lineGetState(Port *p, DCB *dcb)
{
  termios2 t;
  if (getTermios(p->fd, &t) != 0) return errnoToError(errno);
  std::lock_guard<std::mutex> g(p->cfgLock);
  /* UART drivers keep the character size and parity they are given (the
  ** 8250, ftdi_sio and cdc_acm read back every row); a pseudo-terminal
  ** forces CS8 and no parity, so for one the applied framing stands in. */
  if (p->pty) t.c_cflag = (t.c_cflag & ~kFraming) | p->framing;
  DCB d{};
  d.DCBlength = sizeof(DCB);
  d.fBinary = 1;
  termiosToDcb(t, &d);
  d.fDtrControl = p->dtrControl;
  if (d.fOutxCtsFlow) d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  else
    d.fRtsControl = p->rtsControl == RTS_CONTROL_DISABLE ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
  d.fTXContinueOnXoff = p->txContinueOnXoff;
  d.fAbortOnError = p->abortOnError;
  d.XonLim = p->xonLim;
  d.XoffLim = p->xoffLim;
  d.ErrorChar = p->errorChar;
  d.EofChar = p->eofChar;
  d.EvtChar = p->evtChar;
  *dcb = d;
  return 0;
}

DWORD lineSetState(Port *p, const DCB *dcb)
{
  std::lock_guard<std::mutex> g(p->cfgLock);
  termios2 old, want, got{};
  if (getTermios(p->fd, &old) != 0) return errnoToError(errno);
  want = old;
  if (DWORD e = dcbToTermios(*dcb, &want)) return e;
  if (setTermios(p->fd, &want) != 0) {
    int e = errno;
    (void)setTermios(p->fd, &old);
    return e == EINVAL ? ERROR_INVALID_PARAMETER : errnoToError(e);
  }
  /* A driver reports the speed it really made. Within 1% a UART at the
  ** other end still reads every frame; beyond that the rate is refused. */
  int rc = getTermios(p->fd, &got);
  if (rc == 0) got.c_ospeed = seams.speedReadBack(got.c_ospeed);
  const uint64_t asked = dcb->BaudRate, made = rc == 0 ? rateMade(p->fd, got.c_ospeed) : 0;
  const uint64_t off = made > asked ? made - asked : asked - made;
  if (rc != 0 || off * 100 > asked) {
    (void)setTermios(p->fd, &old);
    return ERROR_INVALID_PARAMETER;
  }
  p->framing = want.c_cflag & kFraming;
  p->dtrControl = uint8_t(dcb->fDtrControl);
  p->rtsControl = uint8_t(dcb->fRtsControl);
  p->txContinueOnXoff = dcb->fTXContinueOnXoff;
  p->abortOnError = dcb->fAbortOnError;
  p->xonLim = dcb->XonLim;
  p->xoffLim = dcb->XoffLim;
  p->errorChar = dcb->ErrorChar;
  p->eofChar = dcb->EofChar;
  p->evtChar = dcb->EvtChar;
  /* Devices without modem lines (ptys) are fine here. */
  (void)modemSet(p, TIOCM_DTR, dcb->fDtrControl == DTR_CONTROL_ENABLE);
  (void)modemSet(p, TIOCM_RTS, dcb->fRtsControl != RTS_CONTROL_DISABLE);
  return 0;
}

DWORD lineAdopt(Port *p)
{
  termios2 t;
  if (getTermios(p->fd, &t) != 0) return errnoToError(errno);
  p->framing = t.c_cflag & kFraming;
  p->rtsControl = (t.c_cflag & CRTSCTS) ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  return 0;
}

int lineRestoreFound(int fd, const unsigned char *found)
{
  termios2 t;
  std::memcpy(&t, found, sizeof t);
  return setTermios(fd, &t) == 0 ? 0 : errno;
}

void lineRestore(Port *p)
{
  std::lock_guard<std::mutex> g(p->cfgLock);
  /* A device that has gone has nothing to put back: fd is a pipe by now,
  ** and an adapter plugged in again starts in the kernel's defaults. */
  if (!p->foundKept || p->gone) return;
  (void)lineRestoreFound(p->fd, p->foundTermios);
}

static_assert(TCOFLUSH == kFlushOutput, "the seams' output flush is TCOFLUSH");

int lineFlush(int fd, bool input, bool output)
{
  if (!input && !output) return 0;
  int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return ioctl(fd, TCFLSH, which);
}

DWORD modemSet(Port *p, int bits, bool on)
{
  if (seams.modemIoctl(p->fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errnoToError(errno);
  return 0;
}

} // namespace ubx
