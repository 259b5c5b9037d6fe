/*
** An in-process host for the extension's unit tests. It implements the
** array and MEX operations the extension imports, loads the extension as a
** shared library afresh for each test (so every test starts from the values
** at load), calls it the way a host does and captures its console output.
**
** mexErrMsgTxt ends the call by throwing through the extension, as GNU
** Octave does; unload() runs the handler given to mexAtExit, then unloads
** the module and checks that it really went.
*/
#ifndef UARTBOX_TESTHOST_H
#define UARTBOX_TESTHOST_H

#include <stdint.h>
#include <string>
#include <vector>

#include "mex.h"
#include "mxarrays.h"

namespace testhost {

/* The arrays are the shared model's (mxarrays.h). */
using mxarrays::ArrayClass;
using mxarrays::CELL;
using mxarrays::CHAR;
using mxarrays::DOUBLE;
using mxarrays::LOGICAL;
using mxarrays::SINGLE;
using mxarrays::STRUCT;
using mxarrays::UINT8;

/* Arrays the tests pass in; freed with destroy() (Args does it for you). */
mxArray *makeDouble(size_t m, size_t n, const std::vector<double> &values = {});
mxArray *makeScalar(double v);
mxArray *makeUint8(size_t m, size_t n, const std::vector<uint8_t> &bytes);
mxArray *makeChar(const std::string &text); /* 1-by-n */
mxArray *makeCharMatrix(size_t m, size_t n, const std::string &columnMajor);
mxArray *makeEmpty(ArrayClass cls, size_t m = 0, size_t n = 0);
void destroy(mxArray *a);

ArrayClass classOf(const mxArray *a);
std::vector<double> doubles(const mxArray *a);

/* Owns the arrays of one call's argument list. */
struct Args {
  std::vector<mxArray *> arrays;
  Args() = default;
  Args(std::initializer_list<mxArray *> list) : arrays(list) {}
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  ~Args();
};

struct CallResult {
  bool raised = false;            /* ended in the host's error */
  std::string errorText;          /* the text given to mexErrMsgTxt */
  std::string errorId;            /* mexErrMsgIdAndTxt's identifier, else empty */
  std::string output;             /* console output of the call */
  std::vector<mxArray *> outputs; /* output slots, null where unset */
  CallResult() = default;
  CallResult(CallResult &&other) noexcept;
  CallResult(const CallResult &) = delete;
  ~CallResult();
};

/* Loads the extension at path; false (with a message on stderr) on failure. */
bool load(const char *path);
/* Runs the at-exit handler if one was registered and returns its output,
** leaving the module loaded (as a host does just before it unloads). */
std::string runAtExit();
/* runAtExit(), then unloads the module. */
std::string unload();
bool loaded();
/* True once the module is really gone from the process after unload(). */
bool unloadedCleanly();

/* Calls the entry point with nlhs outputs asked for and the given arguments. */
CallResult call(int nlhs, const Args &args);
CallResult call(int nlhs, std::initializer_list<const mxArray *> args);

/* A symbol of the loaded extension (test controls of the platform layer). */
void *symbol(const char *name);

/* Host operations made from a thread other than the one in call(). */
int foreignThreadCalls();
/* mexLock calls less mexUnlock calls since the load. */
int lockCount();
/* Arrays the extension created and did not hand back in an output slot. */
int strayArrays();

} // namespace testhost

#endif
