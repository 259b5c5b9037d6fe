/*
** The port object's engine: a second gateway over the same parts, holding
** any number of ports, each a record of its own, named to the caller by an
** id. Its reader waits on the device, its reads wait on the reader, and
** every failure is raised where it happens, with an identifier
** uartbox:<cause> and a message that says the cause and the fix. It never
** prints.
**
**   id = uartboxengine('open', port, baud, dataBits, parity, stopBits, flowCtl)
**   uartboxengine('close', id)
**   [data, done] = uartboxengine('read', id, n, waitSeconds, shortWidth)
**   [data, done] = uartboxengine('readline', id, term, waitSeconds, giveUp)
**   n = uartboxengine('available', id)
**   sent = uartboxengine('write', id, uint8Data)
**   n = uartboxengine('written', id)         bytes sent since the open
**   pins = uartboxengine('pins', id)          [CTS DSR RING CD]
**   uartboxengine('flush', id, 'input' | 'output' | 'both')
**   uartboxengine('set', id, baud, dataBits, parity, stopBits, flowCtl)
**   uartboxengine('line', id, 'RTS' | 'DTR', level)
**   uartboxengine('break', id, seconds)
**   ids = uartboxengine('ports')
**
** Bytes move from the ring into the port's held bytes as a read or
** readline looks for what it needs, and leave them only when a call
** returns them; so a call that ends early (its wait ran out, or the host's
** interrupt came between two calls) loses nothing. A wait lasts at most
** WAIT_MAX_S per call: the caller's loop, between calls, is where each
** host takes its Ctrl-C.
**
** The module stays loaded while a port is open (the host's clear leaves
** it), and its at-exit handler closes every port.
*/
#include <math.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "port.h"
#include "receive.h"
#include "settings.h"
#include "transmit.h"

#ifndef _WIN32
#  include "posix/explain.h"
#endif

namespace {

const double WAIT_MAX_S = 1.0;
const double ID_MAX = 9007199254740991.0; /* 2^53 - 1: every id a double holds exactly */

struct EnginePort {
  PortRecord rec;
  std::vector<unsigned char> ringStorage;
  std::vector<unsigned char> chunkStorage;
  std::vector<unsigned char> held; /* taken from the ring, not yet returned */
  size_t heldHead = 0;             /* the oldest held byte */
  size_t searched = 0;             /* held bytes readline has looked through */
  unsigned char lastTerm[2] = {0, 0}; /* for that terminator */
  size_t lastTermLen = 0;
  double written = 0;              /* bytes that left, or that the driver holds to send */
  std::string name;
};

std::map<double, EnginePort *> ports;
double lastId = 0;
bool atExitRegistered = false;
bool lockedInMemory = false;

/* One message at a time, on the host's thread; kept outside any frame the
** host's error may leave without unwinding. */
char messageText[2048];
char messageId[64];

#if defined(__GNUC__)
__attribute__((noreturn, format(printf, 2, 3)))
#endif
void raise(const char *cause, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  (void)vsnprintf(messageText, sizeof messageText, format, args);
  va_end(args);
  (void)snprintf(messageId, sizeof messageId, "uartbox:%s", cause);
  mexErrMsgIdAndTxt(messageId, "%s", messageText);
  /* No host returns from its error; none may run on into the failed step. */
  abort();
}

/* ---- arguments ------------------------------------------------------ */

size_t elementCount(const mxArray *a)
{
  return (size_t)mxGetM(a) * (size_t)mxGetN(a);
}

double scalarArg(const mxArray *a, const char *what)
{
  if (!mxIsDouble(a) || elementCount(a) != 1)
    raise("badArgument", "%s must be a real number.", what);
  return mxGetScalar(a);
}

/* True or false, as a logical or a number. */
int flagArg(const mxArray *a, const char *what)
{
  if (elementCount(a) != 1)
    raise("badArgument", "%s must be true or false.", what);
  return mxGetScalar(a) != 0;
}

/* A whole number from lo to hi; NaN, Inf and fractions are refused. */
double wholeArg(const mxArray *a, double lo, double hi, const char *what)
{
  double v = scalarArg(a, what);
  if (!(v >= lo && v <= hi) || v != floor(v))
    raise("badArgument", "%s must be a whole number from %.0f to %.0f.", what, lo, hi);
  return v;
}

double secondsArg(const mxArray *a, const char *what)
{
  double v = scalarArg(a, what);
  if (!(v >= 0 && v <= 1e9))
    raise("badArgument", "%s must be a number of seconds, 0 or more.", what);
  return v;
}

void textArg(const mxArray *a, char *buf, size_t size, const char *what)
{
  size_t count = elementCount(a);
  if (count >= size || mxGetString(a, buf, size) != 0 || strlen(buf) != count)
    raise("badArgument", "%s must be a text.", what);
}

EnginePort *portArg(const mxArray *a)
{
  if (mxIsDouble(a) && elementCount(a) == 1) {
    double id = mxGetScalar(a);
    std::map<double, EnginePort *>::iterator it = ports.find(id);
    if (id == id && it != ports.end())
      return it->second;
  }
  raise("closed", "This port is not open (it was closed or deleted); make a new one: "
                  "p = uartboxport(port, baud).");
}

/* ---- causes --------------------------------------------------------- */

const char *STEP_NAME[] = {"", "the queue sizes", "the timeouts", "the line settings"};

void raiseOpenFailure(const char *name, DWORD error)
{
#ifndef _WIN32
  char cause[32];
  {
    std::string why, message;
    ubx::explainOpenFailure("", name, error, why, message);
    (void)snprintf(cause, sizeof cause, "%s", why.c_str());
    (void)snprintf(messageText, sizeof messageText, "%s", message.c_str());
  }
  static char text[sizeof messageText];
  memcpy(text, messageText, sizeof text);
  raise(cause, "%s", text);
#else
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    raise("notFound", "%s does not exist (Windows error %lu). uartboxports lists the ports "
                      "there are.", name, (unsigned long)error);
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
    raise("held", "%s is in use by another program, or this user may not open it (Windows "
                  "error %lu). Close the other program (a terminal, an IDE's serial "
                  "monitor) first.", name, (unsigned long)error);
  case ERROR_TOO_MANY_OPEN_FILES:
    raise("tooManyFiles", "%s cannot be opened: this program has no handles left (Windows "
                          "error %lu). Close ports it no longer uses.", name,
          (unsigned long)error);
  default:
    raise("openFailed", "%s would not open (Windows error %lu).", name, (unsigned long)error);
  }
#endif
}

/* name: the port as given; d: the settings it refused. */
void raiseSettingRefused(const char *name, const DCB &d, int step, DWORD error)
{
  static const char *const PARITY[] = {"none", "odd", "even", "mark", "space"};
  const char *stop = d.StopBits == TWOSTOPBITS ? "2" : d.StopBits == ONE5STOPBITS ? "1.5" : "1";
  raise("settingRefused",
        "%s refused %s (error %lu): BaudRate %lu, DataBits %d, Parity %s, StopBits %s. "
        "Use a rate and framing the device supports; a USB adapter takes most rates, a "
        "built-in port the standard ones up to 115200.",
        name, STEP_NAME[step], (unsigned long)error, (unsigned long)d.BaudRate,
        (int)d.ByteSize, d.Parity <= 4 ? PARITY[d.Parity] : "?", stop);
}

/* The device has gone: said by whatever call meets it first and every one
** after, once the bytes that came before it have been read. */
void raiseGone(EnginePort *e)
{
  size_t held = e->held.size() - e->heldHead;
  if (held > 0)
    raise("deviceGone", "The device behind %s has gone (unplugged, or its other side closed). "
                        "The %lu bytes it sent last, which this call could not use, are kept: "
                        "read(p, p.NumBytesAvailable) returns them. Plug it back in and call "
                        "reopen(p), or make a new uartboxport.", e->name.c_str(),
          (unsigned long)held);
  raise("deviceGone", "The device behind %s has gone (unplugged, or its other side closed). "
                      "Plug it back in and call reopen(p), or make a new uartboxport.",
        e->name.c_str());
}

/* ---- held bytes ----------------------------------------------------- */

size_t heldCount(EnginePort *e)
{
  return e->held.size() - e->heldHead;
}

/* Everything the ring holds now joins the held bytes. */
size_t gather(EnginePort *e)
{
  DWORD n = receivedCount(&e->rec);
  if (n == 0)
    return 0;
  if (e->heldHead > 0 && e->heldHead >= e->held.size() / 2) {
    e->held.erase(e->held.begin(), e->held.begin() + (long)e->heldHead);
    if (e->searched >= e->heldHead)
      e->searched -= e->heldHead;
    else
      e->searched = 0;
    e->heldHead = 0;
  }
  size_t at = e->held.size();
  e->held.resize(at + n);
  DWORD got = takeReceived(&e->rec, e->held.data() + at, n);
  e->held.resize(at + got);
  return got;
}

/* The oldest n held bytes leave the held ones. */
void dropHeld(EnginePort *e, size_t n)
{
  e->heldHead += n;
  e->searched = e->searched > e->heldHead ? e->searched : e->heldHead;
  if (e->heldHead == e->held.size()) {
    e->held.clear();
    e->heldHead = 0;
    e->searched = 0;
  }
}

/* The oldest n held bytes as a double row, which leave the held ones. */
mxArray *giveHeld(EnginePort *e, size_t n)
{
  mxArray *out = mxCreateDoubleMatrix(1, n, mxREAL);
  double *v = mxGetPr(out);
  const unsigned char *src = e->held.data() + e->heldHead;
  for (size_t i = 0; i < n; i++)
    v[i] = src[i];
  dropHeld(e, n);
  return out;
}

mxArray *emptyRow(void)
{
  return mxCreateDoubleMatrix(1, 0, mxREAL);
}

mxArray *flag(int value)
{
  mxArray *out = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(out) = value ? 1.0 : 0.0;
  return out;
}

/* Waits for the reader's word that bytes came or the device went, at most
** until the deadline (ms on GetTickCount's clock, as Sleep counts). */
double nowSeconds(void)
{
#ifdef _WIN32
  /* GetTickCount's wrap, every 49.7 days, can only shorten one wait. */
  return (double)GetTickCount() / 1000.0;
#else
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
#endif
}

int waitForBytes(EnginePort *e, double deadline)
{
  double left = deadline - nowSeconds();
  if (left <= 0)
    return 0;
  if (left > WAIT_MAX_S)
    left = WAIT_MAX_S;
  DWORD ms = (DWORD)ceil(left * 1000.0);
  (void)WaitForSingleObject(e->rec.rx.arrived, ms);
  return 1;
}

/* ---- the calls ------------------------------------------------------ */

void closeEnginePort(EnginePort *e)
{
  (void)releasePort(&e->rec);
  delete e;
}

void closeAll(void)
{
  while (!ports.empty()) {
    EnginePort *e = ports.begin()->second;
    ports.erase(ports.begin());
    closeEnginePort(e);
  }
  if (lockedInMemory) {
    lockedInMemory = false;
    mexUnlock();
  }
}

void lineArgs(const mxArray *prhs[], DWORD *baud, int *bits, int *parity, double *stop, int *flow)
{
  *baud = (DWORD)wholeArg(prhs[0], 1, 2147483647.0, "BaudRate");
  *bits = (int)wholeArg(prhs[1], 5, 8, "DataBits");
  *parity = (int)wholeArg(prhs[2], 0, 4, "Parity");
  *stop = scalarArg(prhs[3], "StopBits");
  if (!(*stop == 1 || *stop == 1.5 || *stop == 2))
    raise("badArgument", "StopBits must be 1, 1.5 or 2.");
  *flow = (int)wholeArg(prhs[4], 0, 7, "FlowControl's code");
}

void openCall(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  (void)nlhs;
  if (nrhs != 7)
    raise("badArgument", "open takes a port and five line settings.");
  static char name[DEVICE_PATH_BYTES];
  textArg(prhs[1], name, sizeof name, "The port");
  char path[DEVICE_PATH_BYTES] = {0};
  if (makeDevicePath(prhs[1], elementCount(prhs[1]), path) != 0)
    raise("badArgument", "%s is no port name uartbox takes: COM1 to COM99, or on Linux a "
                         "device's path, e.g. /dev/ttyUSB0.", name);
  DWORD baud;
  int bits, parity, flow;
  double stop;
  lineArgs(prhs + 2, &baud, &bits, &parity, &stop, &flow);

  if (!atExitRegistered) {
    (void)mexAtExit(closeAll);
    atExitRegistered = true;
  }
  HANDLE handle = openDevice(path);
  if (handle == INVALID_HANDLE_VALUE)
    raiseOpenFailure(name, GetLastError());

  EnginePort *e = new (std::nothrow) EnginePort;
  if (e == NULL) {
    (void)CloseHandle(handle);
    raise("openFailed", "No memory for another port.");
  }
  PortRecord *p = &e->rec;
  initRecord(p);
  e->name = name;
  e->ringStorage.resize(ENGINE_RING_BYTES);
  e->chunkStorage.resize(RING_BYTES);
  p->rx.ring.bytes = e->ringStorage.data();
  p->rx.ring.mask = ENGINE_RING_BYTES - 1;
  p->rx.ring.kept = ENGINE_RING_BYTES - 1;
  p->rx.chunk = e->chunkStorage.data();
  p->waitsOnDevice = 1;
  p->portHandle = handle;
  p->portDcb.DCBlength = sizeof p->portDcb;
  (void)GetCommState(handle, &p->portDcb);
  prepareSettings(p);
  p->flowCtl = flow;
  setLineSettings(&p->portDcb, baud, bits, parity, stop, flow);
  int step = configurePort(p);
  if (step != CONFIGURED) {
    DWORD error = GetLastError();
    DCB refused = p->portDcb;
    (void)CloseHandle(handle);
    delete e;
    raiseSettingRefused(name, refused, step, error);
  }
  (void)applyFixedLevels(p);
  completeInit(p, NULL);

  double id = ++lastId;
  ports[id] = e;
  if (!lockedInMemory) {
    mexLock();
    lockedInMemory = true;
  }
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = id;
}

void closeCall(int nrhs, const mxArray *prhs[])
{
  if (nrhs != 2 || !mxIsDouble(prhs[1]) || elementCount(prhs[1]) != 1)
    return;
  std::map<double, EnginePort *>::iterator it = ports.find(mxGetScalar(prhs[1]));
  if (it == ports.end())
    return;
  EnginePort *e = it->second;
  ports.erase(it);
  closeEnginePort(e);
  if (ports.empty() && lockedInMemory) {
    lockedInMemory = false;
    mexUnlock();
  }
}

int gone(EnginePort *e)
{
  return e->rec.rx.goneError != 0;
}

void readCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 5)
    raise("badArgument", "read takes an id, a count, a wait and a width.");
  EnginePort *e = portArg(prhs[1]);
  size_t n = (size_t)wholeArg(prhs[2], 0, ID_MAX, "The count");
  double wait = secondsArg(prhs[3], "The wait");
  size_t width = (size_t)wholeArg(prhs[4], 0, 8, "The width");
  double deadline = nowSeconds() + (wait < WAIT_MAX_S ? wait : WAIT_MAX_S);
  for (;;) {
    /* Whether the device had gone is looked at before the gathering, so
    ** that every byte it sent before is held when it is judged gone. */
    int ended = gone(e);
    (void)gather(e);
    size_t held = heldCount(e);
    if (held >= n) {
      plhs[0] = giveHeld(e, n);
      plhs[1] = flag(1);
      return;
    }
    /* No more will come: said now, with what is held kept for a read of
    ** no more than that. */
    if (ended)
      raiseGone(e);
    if (!waitForBytes(e, deadline))
      break;
  }
  size_t held = heldCount(e);
  plhs[0] = width > 0 ? giveHeld(e, held - held % width) : emptyRow();
  plhs[1] = flag(0);
}

/* Where the terminator starts in the held bytes, from what was not yet
** searched; held count if nowhere. */
size_t findTerminator(EnginePort *e, const unsigned char *term, size_t termLen)
{
  const unsigned char *base = e->held.data();
  size_t end = e->held.size();
  size_t from = e->searched > e->heldHead + termLen - 1 ? e->searched - (termLen - 1) : e->heldHead;
  for (size_t i = from; i + termLen <= end; i++) {
    if (base[i] == term[0] && (termLen == 1 || base[i + 1] == term[1]))
      return i - e->heldHead;
  }
  e->searched = end;
  return end - e->heldHead;
}

void readlineCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 5)
    raise("badArgument", "readline takes an id, a terminator, a wait and a flag.");
  EnginePort *e = portArg(prhs[1]);
  size_t termLen = elementCount(prhs[2]);
  if (!mxIsDouble(prhs[2]) || termLen < 1 || termLen > 2)
    raise("badArgument", "The terminator must be one or two byte values.");
  unsigned char term[2];
  for (size_t i = 0; i < termLen; i++) {
    double b = mxGetPr(prhs[2])[i];
    if (!(b >= 0 && b <= 255) || b != floor(b))
      raise("badArgument", "The terminator must be one or two byte values.");
    term[i] = (unsigned char)b;
  }
  double wait = secondsArg(prhs[3], "The wait");
  int giveUp = flagArg(prhs[4], "The flag");
  /* What was looked through for another terminator is looked at again. */
  if (termLen != e->lastTermLen || memcmp(term, e->lastTerm, termLen) != 0) {
    e->searched = e->heldHead;
    memcpy(e->lastTerm, term, termLen);
    e->lastTermLen = termLen;
  }
  double deadline = nowSeconds() + (wait < WAIT_MAX_S ? wait : WAIT_MAX_S);
  for (;;) {
    int ended = gone(e);
    (void)gather(e);
    size_t at = findTerminator(e, term, termLen);
    if (at < heldCount(e)) {
      plhs[0] = giveHeld(e, at);
      dropHeld(e, termLen);
      plhs[1] = flag(1);
      return;
    }
    if (ended)
      raiseGone(e);
    if (!waitForBytes(e, deadline))
      break;
  }
  plhs[0] = giveUp ? giveHeld(e, heldCount(e)) : emptyRow();
  plhs[1] = flag(0);
}

void availableCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 2)
    raise("badArgument", "available takes an id.");
  EnginePort *e = portArg(prhs[1]);
  int ended = gone(e);
  (void)gather(e);
  size_t held = heldCount(e);
  if (held == 0 && ended)
    raiseGone(e);
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = (double)held;
}

/* A device that has gone refuses writes; the reader may not have seen it
** yet, so the write's own error is asked too. */
int goneAfterWrite(EnginePort *e, DWORD error)
{
  if (gone(e))
    return 1;
  DWORD errors = 0;
  if (error == ERROR_BAD_COMMAND ||
      (!ClearCommError(e->rec.portHandle, &errors, NULL) && GetLastError() == ERROR_BAD_COMMAND)) {
    e->rec.rx.goneError = ERROR_BAD_COMMAND;
    return 1;
  }
  return 0;
}

void writeCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 3)
    raise("badArgument", "write takes an id and the bytes.");
  EnginePort *e = portArg(prhs[1]);
  if (!mxIsUint8(prhs[2]))
    raise("badArgument", "The bytes to write must be a uint8 array.");
  if (gone(e))
    raiseGone(e);
  size_t count = elementCount(prhs[2]);
  size_t sent = 0;
  DWORD error = count > 0 ? sendBytes(&e->rec, (const unsigned char *)mxGetPr(prhs[2]), count,
                                      &sent)
                          : 0;
  e->written += (double)sent;
  if (error != 0) {
    if (goneAfterWrite(e, error))
      raiseGone(e);
    if (error == ERROR_TIMEOUT)
      raise("writeTimeout",
            "Of %lu bytes to %s, %lu left (or are held by the driver and will leave when the "
            "line frees); the line is held: XOFF from the device, CTS low with hardware flow "
            "control, or a device that stopped reading. The other %lu were dropped. Check the "
            "device and FlowControl.",
            (unsigned long)count, e->name.c_str(), (unsigned long)sent,
            (unsigned long)(count - sent));
    raise("writeFailed", "The system refused the write to %s (error %lu) after %lu of %lu bytes.",
          e->name.c_str(), (unsigned long)error, (unsigned long)sent, (unsigned long)count);
  }
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = (double)sent;
}

void pinsCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  static const DWORD LINE_BITS[4] = {MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON};
  if (nrhs != 2)
    raise("badArgument", "pins takes an id.");
  EnginePort *e = portArg(prhs[1]);
  if (gone(e))
    raiseGone(e);
  DWORD status = modemLines(&e->rec);
  plhs[0] = mxCreateDoubleMatrix(1, 4, mxREAL);
  for (int i = 0; i < 4; i++)
    mxGetPr(plhs[0])[i] = (status & LINE_BITS[i]) ? 1.0 : 0.0;
}

void writtenCall(mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  if (nrhs != 2)
    raise("badArgument", "written takes an id.");
  EnginePort *e = portArg(prhs[1]);
  plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(plhs[0]) = e->written;
}

void flushCall(int nrhs, const mxArray *prhs[])
{
  if (nrhs != 3)
    raise("badArgument", "flush takes an id and which buffer.");
  EnginePort *e = portArg(prhs[1]);
  char which[8];
  if (elementCount(prhs[2]) >= sizeof which || mxGetString(prhs[2], which, sizeof which) != 0)
    which[0] = 0;
  int input = strcmp(which, "input") == 0 || strcmp(which, "both") == 0;
  int output = strcmp(which, "output") == 0 || strcmp(which, "both") == 0;
  if (!input && !output)
    raise("badArgument", "flush takes 'input', 'output' or 'both'.");
  if (output)
    (void)PurgeComm(e->rec.portHandle, PURGE_TXCLEAR);
  if (input) {
    (void)PurgeComm(e->rec.portHandle, PURGE_RXCLEAR);
    dropReceived(&e->rec);
    dropHeld(e, heldCount(e));
  }
}

void setCall(int nrhs, const mxArray *prhs[])
{
  if (nrhs != 7)
    raise("badArgument", "set takes an id and five line settings.");
  EnginePort *e = portArg(prhs[1]);
  DWORD baud;
  int bits, parity, flow;
  double stop;
  lineArgs(prhs + 2, &baud, &bits, &parity, &stop, &flow);
  if (gone(e))
    raiseGone(e);
  DCB old = e->rec.portDcb;
  DCB next = old;
  setLineSettings(&next, baud, bits, parity, stop, flow);
  e->rec.portDcb = next;
  if (!SetCommState(e->rec.portHandle, &e->rec.portDcb)) {
    DWORD error = GetLastError();
    e->rec.portDcb = old;
    (void)SetCommState(e->rec.portHandle, &e->rec.portDcb);
    if (goneAfterWrite(e, error))
      raiseGone(e);
    raiseSettingRefused(e->name.c_str(), next, STEP_SET_STATE, error);
  }
  e->rec.flowCtl = flow;
  (void)applyFixedLevels(&e->rec);
}

void lineCall(int nrhs, const mxArray *prhs[])
{
  if (nrhs != 4)
    raise("badArgument", "line takes an id, RTS or DTR, and a level.");
  EnginePort *e = portArg(prhs[1]);
  char which[4];
  if (elementCount(prhs[2]) != 3 || mxGetString(prhs[2], which, sizeof which) != 0 ||
      (strcmp(which, "RTS") != 0 && strcmp(which, "DTR") != 0))
    raise("badArgument", "line takes 'RTS' or 'DTR'.");
  int level = flagArg(prhs[3], "The level");
  if (gone(e))
    raiseGone(e);
  DWORD func = which[0] == 'R' ? (level ? SETRTS : CLRRTS) : (level ? SETDTR : CLRDTR);
  /* A device without modem lines (a pseudo-terminal) has none to set. */
  if (!EscapeCommFunction(e->rec.portHandle, func) && goneAfterWrite(e, GetLastError()))
    raiseGone(e);
}

void breakCall(int nrhs, const mxArray *prhs[])
{
  if (nrhs != 3)
    raise("badArgument", "break takes an id and a length in seconds.");
  EnginePort *e = portArg(prhs[1]);
  double seconds = scalarArg(prhs[2], "The break's length");
  if (!(seconds >= 0 && seconds <= 10))
    raise("badArgument", "A break lasts 0 to 10 seconds.");
  if (gone(e))
    raiseGone(e);
  if (!SetCommBreak(e->rec.portHandle)) {
    DWORD error = GetLastError();
    if (goneAfterWrite(e, error))
      raiseGone(e);
    raise("notSupported", "%s cannot send a break (error %lu): the device has no line to hold.",
          e->name.c_str(), (unsigned long)error);
  }
  Sleep((DWORD)ceil(seconds * 1000.0));
  (void)ClearCommBreak(e->rec.portHandle);
}

void portsCall(mxArray *plhs[])
{
  plhs[0] = mxCreateDoubleMatrix(1, ports.size(), mxREAL);
  double *v = mxGetPr(plhs[0]);
  for (std::map<double, EnginePort *>::iterator it = ports.begin(); it != ports.end(); ++it)
    *v++ = it->first;
}

} // namespace

void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
  char command[12];
  if (nrhs < 1 || elementCount(prhs[0]) >= sizeof command ||
      mxGetString(prhs[0], command, sizeof command) != 0)
    raise("badArgument", "uartboxengine is the port object's engine: use uartboxport.");
  if (nlhs > 2)
    raise("badArgument", "uartboxengine gives at most two results.");
  if (strcmp(command, "read") == 0)
    readCall(plhs, nrhs, prhs);
  else if (strcmp(command, "readline") == 0)
    readlineCall(plhs, nrhs, prhs);
  else if (strcmp(command, "available") == 0)
    availableCall(plhs, nrhs, prhs);
  else if (strcmp(command, "write") == 0)
    writeCall(plhs, nrhs, prhs);
  else if (strcmp(command, "written") == 0)
    writtenCall(plhs, nrhs, prhs);
  else if (strcmp(command, "open") == 0)
    openCall(nlhs, plhs, nrhs, prhs);
  else if (strcmp(command, "close") == 0)
    closeCall(nrhs, prhs);
  else if (strcmp(command, "pins") == 0)
    pinsCall(plhs, nrhs, prhs);
  else if (strcmp(command, "flush") == 0)
    flushCall(nrhs, prhs);
  else if (strcmp(command, "set") == 0)
    setCall(nrhs, prhs);
  else if (strcmp(command, "line") == 0)
    lineCall(nrhs, prhs);
  else if (strcmp(command, "break") == 0)
    breakCall(nrhs, prhs);
  else if (strcmp(command, "ports") == 0)
    portsCall(plhs);
  else
    raise("badArgument", "uartboxengine has no call %s.", command);
}
