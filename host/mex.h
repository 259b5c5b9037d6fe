/*
** The host operations the extension uses, declared by us: the array
** library (mx...) and the MEX library (mex...). The Windows plug-ins import
** them from the host's libmx and libmex; the in-process test host
** implements them itself. The GNU Octave build uses Octave's own header.
**
** With UARTBOX_MX730 (the 64-bit MATLAB builds, and the stand-in hosts that
** load them) the two operations whose arguments carry array sizes go by
** the names 64-bit hosts export for them; the core's source keeps the
** plain names. mwSize is size_t, 64 bits there.
*/
#ifndef UARTBOX_HOST_MEX_H
#define UARTBOX_HOST_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef UARTBOX_MX730
#  define mxCreateDoubleMatrix mxCreateDoubleMatrix_730
#  define mxGetString          mxGetString_730
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Rows and columns of an array. */
size_t mxGetM(const mxArray *a);
size_t mxGetN(const mxArray *a);
/* Class tests. */
bool mxIsDouble(const mxArray *a);
bool mxIsUint8(const mxArray *a);
/* The first element as a double (0 for an empty array). */
double mxGetScalar(const mxArray *a);
/* Copies a char array as a zero-terminated text of at most len - 1
** characters; nonzero when the array is not text or does not fit. */
int mxGetString(const mxArray *a, char *buf, mwSize len);
/* The element data of a numeric array. */
double *mxGetPr(const mxArray *a);
/* A new real m-by-n double array, zero-filled. */
mxArray *mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity c);

/* Prints on the host's console. */
int mexPrintf(const char *format, ...);
/* Raises the host's error; does not return. */
#if defined(__GNUC__)
__attribute__((noreturn))
#elif defined(_MSC_VER)
__declspec(noreturn)
#endif
void mexErrMsgTxt(const char *text);
/* Raises the host's error with an identifier ("component:cause") and a
** printf-like message; does not return. */
#if defined(__GNUC__)
__attribute__((noreturn))
#elif defined(_MSC_VER)
__declspec(noreturn)
#endif
void mexErrMsgIdAndTxt(const char *id, const char *format, ...);
/* Keeps the extension loaded through the host's clear until as many
** mexUnlock calls have come. */
void mexLock(void);
void mexUnlock(void);
/* Registers a function the host calls when it clears the extension. */
int mexAtExit(void (*handler)(void));

/* The extension's entry point. */
#ifdef _WIN32
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
    void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

#ifdef __cplusplus
}
#endif

#endif
