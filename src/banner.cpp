/*
** The usage banner, which the error exit and the at-exit handler print.
*/
#include "banner.h"

/* BUILD_LINE, the line of the banner that names this build, comes from
** the table of builds the build system keeps (cmake/facts.cmake). */
#include "uartbox_build.h"

#define HOME_PAGE "https://uartbox.org/"
#define DASHES    "-------------------------------------------------------\n"

/* Spelled as users have long seen it, "defalut" and "status =" included: kept. */
void printUsage(void)
{
  mexPrintf(DASHES);
  mexPrintf("uartbox(Port,BaudRate,ByteSize,Parity,StopBits,FlowCtl,Sleep)\n");
  mexPrintf("Example:   >>uartbox('COM1' ,9600,8,0,1,0);\n");
  mexPrintf("For   Gyro:>>uartbox('COM1' ,9600,8,1,1,0);\n");
  mexPrintf("For   KHR1:>>uartbox('COM1' ,9600,8,0,1,4);\n");
  mexPrintf("For Hokuyo:>>uartbox('COM1' ,19200,8,0,1,0,50);\n");
  mexPrintf("For   SICK:>>uartbox('COM1' ,500000,8,0,1,0);\n");
  mexPrintf(DASHES);
  mexPrintf("Port    : 'COM1','COM2',...,'COM10',... up to 'COM99'\n");
  mexPrintf("BaudRate: 600,1200,2400,4800,9600,14400,19200,38400,57600,115200\n");
  mexPrintf("ByteSize: 8,7\n");
  mexPrintf("Parity  : 0(none),1(odd),2(even),3(mark),4(space)\n");
  mexPrintf("StopBits: 1(1bit),1.5(1.5bit),2(2bit)\n");
  mexPrintf("FlowCtl : 0(none),1(Xon/Xoff),2(hardware),3(disable)\n");
  mexPrintf("        : 4(RTS=0,DTR=0),5(RTS=0,DTR=1),6(RTS=1,DTR=0),7(RTS=1,DTR=1)\n");
  mexPrintf("Sleep   : 0-32767[mS]\n");
  mexPrintf("            0(no sleep interval consumes high cpu power)\n");
  mexPrintf("          100(100mS sleep interval requires less cpu power)defalut\n");
  mexPrintf("Ring buffer size = %d bytes\n", (int)RING_KEPT_BYTES);
  mexPrintf(DASHES);
  mexPrintf("Init    : uartbox('COM1',BaudRate,ByteSize,Parity,StopBits,Flwctl,Sleep)\n");
  mexPrintf("Getc    : uint8_data = uartbox([]);\n");
  mexPrintf("Putc    : status = uartbox(uint8_data);\n");
  mexPrintf("Getflag : [CTS,DSR,RING,CD] = uartbox;\n");
  mexPrintf(DASHES);
  mexPrintf("RS232C asynchronous communication program by Karvo\n");
  mexPrintf(BUILD_LINE "\n");
  mexPrintf("\n");
  mexPrintf("[%s] Build %s " HOME_PAGE "\n", SOURCE_TAG, BUILD_DATE);
  mexPrintf(DASHES);
}
