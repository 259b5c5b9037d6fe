/*
** The line settings of Init: the Sleep argument, the device path made from
** the port name, and the five line arguments parsed into the settings
** record, echoed on one console line as they are taken.
*/
#include <string.h>

#include "settings.h"

/*
** A host scalar truncated toward zero to 64 bits, of which the low 32 are
** kept. NaN and values outside the 64-bit range give 0: a plain cast of
** those would be undefined.
*/
static int32_t hostScalarToInt(const mxArray *a)
{
  double v = mxGetScalar(a);
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
    return 0;
  uint32_t low = (uint32_t)(uint64_t)(int64_t)v;
  int32_t out;
  memcpy(&out, &low, sizeof out);
  return out;
}

/* Stored before anything else is looked at, so it outlives a failed Init. */
void readSleepArgument(PortRecord *p, const mxArray *sleep)
{
  p->pollIntervalMs = hostScalarToInt(sleep);
}

/* COMn as given; a five-character name such as COM10 in the device
** namespace, \\.\COM10. On Linux also a device path, which is taken
** whole: any name that starts with '/', at any length the system takes. */
int makeDevicePath(const mxArray *port, size_t count, char path[DEVICE_PATH_BYTES])
{
  int copied;

#ifndef _WIN32
  if (count >= 1 && count < DEVICE_PATH_BYTES &&
      mxGetString(port, path, DEVICE_PATH_BYTES) == 0 && path[0] == '/') {
    /* A NUL inside the name would open a shorter path than was given. */
    if (strlen(path) < count)
      return SITE_PORT_TEXT_EXIT;
    return 0;
  }
#endif
  if (count == 4) {
    copied = mxGetString(port, path, 5);
  } else if (count == 5) {
    memcpy(path, "\\\\.\\", 4);
    copied = mxGetString(port, path + 4, 6);
  } else {
    return SITE_PORT_LENGTH_EXIT;
  }
  if (copied != 0)
    return SITE_PORT_TEXT_EXIT;
  return 0;
}

/* Every mode states all of flow control: a flag left over from an earlier
** session, or from a fresh tty's defaults (XON/XOFF on), would hold the
** line or swallow 0x11 and 0x13 behind the echo's back. */
void applyFlowControl(DCB *dcb, int flowCtl)
{
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fRtsControl = RTS_CONTROL_ENABLE;
  dcb->fOutX = 0;
  dcb->fInX = 0;
  dcb->fOutxCtsFlow = 0;
  dcb->fOutxDsrFlow = 0;
  dcb->fDsrSensitivity = 0;
  switch (flowCtl) {
  case 1:
    dcb->fOutX = 1;
    dcb->fInX = 1;
    dcb->XonLim = 2048;
    dcb->XoffLim = 2048;
    dcb->XonChar = 0x11;
    dcb->XoffChar = 0x13;
    break;
  case 2:
    dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb->fOutxCtsFlow = 1;
    break;
  case 3:
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    break;
  default:
    break;
  }
}

void setLineSettings(DCB *dcb, DWORD baudRate, int byteSize, int parity, double stopBits,
                     int flowCtl)
{
  dcb->BaudRate = baudRate;
  dcb->ByteSize = (BYTE)byteSize;
  dcb->Parity = (BYTE)parity;
  dcb->StopBits = stopBits >= 2.0 ? TWOSTOPBITS : stopBits >= 1.5 ? ONE5STOPBITS : ONESTOPBIT;
  applyFlowControl(dcb, flowCtl);
}

static const char *const PARITY_TEXT[5] = {"Parity=0(none),", "Parity=1(odd),",
                                           "Parity=2(even),", "Parity=3(mark),",
                                           "Parity=4(space),"};

int parseLineSettings(PortRecord *p, const mxArray *prhs[])
{
  for (int i = 1; i <= 5; i++) {
    if (!mxIsDouble(prhs[i]))
      return SITE_BAD_CLASS_EXIT;
  }

  int32_t baudRate = hostScalarToInt(prhs[1]);
  p->portDcb.BaudRate = (DWORD)(uint32_t)baudRate;
  mexPrintf("BaudRate=%d,", (int)baudRate);

  BYTE byteSize = (BYTE)(hostScalarToInt(prhs[2]) & 0xFF);
  p->portDcb.ByteSize = byteSize;
  mexPrintf("ByteSize=%d,", (int)byteSize);
  if (byteSize < 7 || byteSize > 8)
    return SITE_BAD_BYTESIZE_EXIT;

  BYTE parity = (BYTE)(hostScalarToInt(prhs[3]) & 0xFF);
  p->portDcb.Parity = parity;
  if (parity > 4)
    return SITE_BAD_PARITY_EXIT;
  mexPrintf("%s", PARITY_TEXT[parity]);

  /* Compared as written, so that NaN and anything below 1.5 are one bit. */
  double twiceStop = 2.0 * mxGetScalar(prhs[4]);
  if (!(twiceStop >= 3.0)) {
    p->portDcb.StopBits = ONESTOPBIT;
    mexPrintf("StopBits=1(1bit),");
  } else if (!(twiceStop >= 4.0)) {
    p->portDcb.StopBits = ONE5STOPBITS;
    mexPrintf("StopBits=1.5(1.5bit),");
  } else {
    p->portDcb.StopBits = TWOSTOPBITS;
    mexPrintf("StopBits=2(2bit),");
  }

  p->flowCtl = hostScalarToInt(prhs[5]);
  applyFlowControl(&p->portDcb, p->flowCtl);
  switch (p->flowCtl) {
  case 1:
    mexPrintf("Xon/Xoff=1,");
    break;
  case 2:
    mexPrintf("Hardware=2,");
    break;
  case 3:
    mexPrintf("DISABLE,");
    break;
  default:
    /* Modes 4 to 7 set their line levels at open. */
    mexPrintf("None=0,");
    break;
  }

  mexPrintf("Sleep=%d(mS)]\n", p->pollIntervalMs);
  return 0;
}
