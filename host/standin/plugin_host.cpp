/*
** plugin_host: loads a plug-in the way a host does (LoadLibrary or dlopen,
** then mexFunction), calls it per the steps on the command line with
** arrays of the stand-in libmx, runs the at-exit handler and unloads it.
** The same program runs the Windows plug-ins under Wine and the Linux one.
**
**   plugin_host PLUGIN STEP...
**
**   none                      no argument, no output
**   args:N                    N zero scalars, no output
**   init:PORT,B,S,P,ST,F[,SL] Init; PORT as text, the rest as doubles
**   putc:HEX                  a 1-by-k uint8 row
**   getc                      one Getc, its result printed in hex
**   getc-until:N,MS           Getc every 20 ms until N bytes or MS ms
**   flags                     [CTS,DSR,RING,CD]
**   reload                    the at-exit handler, unload, load again
**   load:PATH                 loads another plug-in beside the first (a
**                             copy under another name) and makes it the
**                             one the steps call
**   use:N                     the steps call plug-in N (0: the first)
**   call:NAME[,ARG...]        a call whose first argument is the text NAME,
**                             as the port object's engine is called, asking
**                             for two outputs; ARG is # (the id the last
**                             open returned), x:HEX (a uint8 row), a number
**                             (a double) or else a text. Each output is
**                             printed as "[host] NAME outI: MxN VALUE..."
**   until:MS,VALUE,NAME[,ARG...]  that call every 20 ms until its last
**                             output is VALUE, it raises, or MS ms passed
**   locks                     the stand-in libmex's lock count
**
** Each plug-in keeps the at-exit handler it registered; at the end each
** one's handler runs and it is unloaded, the last loaded first.
** Each step prints "[host] NAME: returned" or "[host] NAME: raised "TEXT"".
** A plug-in that still holds a lock after its at-exit handler is said to.
** Exit status: 0 when every step ran (raised or not), 2 for bad usage,
** 3 when the plug-in does not load (or, after reload, does not unload).
*/
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#ifdef _WIN32
#  include <windows.h>
typedef HMODULE Module;
#else
#  include <dlfcn.h>
#  include <time.h>
typedef void *Module;
#endif

#include "standin.h"

typedef void (*EntryPoint)(int, mxArray *[], int, const mxArray *[]);

/* The plug-ins loaded, each with its own at-exit handler, and the one
** the steps call. */
struct Plugin {
  std::string path;
  Module module;
  EntryPoint entry;
  void (*atExit)(void);
};
static std::vector<Plugin> plugins;
static size_t current = 0;
/* What the last open returned, for the steps' "#". */
static double engineId = 0;

struct Call {
  int nlhs;
  mxArray *plhs[4];
  std::vector<const mxArray *> prhs;
};

static void say(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  (void)vprintf(format, args);
  va_end(args);
  (void)fflush(stdout);
}

/* True when the call returned; false when the host's error ended it. */
static bool guarded(void (*fn)(void *), void *context)
{
  void *jump[5];
  if (__builtin_setjmp(jump)) {
    standinCatchErrors(NULL);
    return false;
  }
  standinCatchErrors(jump);
  fn(context);
  standinCatchErrors(NULL);
  return true;
}

static void invoke(void *context)
{
  Call *c = (Call *)context;
  plugins[current].entry(c->nlhs, c->plhs, (int)c->prhs.size(), c->prhs.data());
}

/* The handler a call registered belongs to the plug-in it called. */
static void keepAtExit(void)
{
  void (*handler)(void) = standinTakeAtExit();
  if (handler != NULL) plugins[current].atExit = handler;
}

struct Handler {
  void (*fn)(void);
};

static void runHandler(void *context) { ((Handler *)context)->fn(); }

static void release(Call &c)
{
  for (const mxArray *a : c.prhs) standinDestroyArray((mxArray *)a);
  for (mxArray *a : c.plhs) standinDestroyArray(a);
}

static bool call(const std::string &name, Call &c)
{
  bool returned = guarded(invoke, &c);
  keepAtExit();
  if (returned) {
    say("[host] %s: returned\n", name.c_str());
    return true;
  }
  say("[host] %s: raised \"%s\"\n", name.c_str(), standinErrorText());
  return false;
}

static mxArray *scalar(double v)
{
  mxArray *a = mxCreateDoubleMatrix(1, 1, mxREAL);
  *mxGetPr(a) = v;
  return a;
}

/* Appends a Getc result to bytes; false, with a note, when it is not a
** 1-by-k double row of byte values. */
static bool takeBytes(const mxArray *out, std::vector<unsigned char> &bytes)
{
  if (out == NULL) {
    say("[host] getc: no result\n");
    return false;
  }
  size_t m = mxGetM(out), n = mxGetN(out);
  if (!mxIsDouble(out) || m != 1) {
    say("[host] getc: %ux%u, not a double row\n", (unsigned)m, (unsigned)n);
    return false;
  }
  const double *v = mxGetPr(out);
  for (size_t i = 0; i < n; i++) {
    if (!(v[i] >= 0 && v[i] <= 255 && v[i] == (double)(int)v[i])) {
      say("[host] getc: element %u is %g, not a byte\n", (unsigned)i, v[i]);
      return false;
    }
    bytes.push_back((unsigned char)v[i]);
  }
  return true;
}

static std::string hex(const std::vector<unsigned char> &bytes)
{
  std::string s;
  char b[4];
  for (unsigned char x : bytes) {
    (void)snprintf(b, sizeof b, " %02x", x);
    s += b;
  }
  return s;
}

static bool parseHex(const char *text, std::vector<unsigned char> &out)
{
  size_t n = strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char *end = NULL;
    unsigned long v = strtoul(pair, &end, 16);
    if (end != pair + 2) return false;
    out.push_back((unsigned char)v);
  }
  return true;
}

static std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

#ifdef _WIN32
static double millis(void) { return (double)GetTickCount(); }

static void pause20(void) { Sleep(20); }
#else
static double millis(void)
{
  struct timespec t;
  (void)clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void pause20(void)
{
  struct timespec t = {0, 20 * 1000 * 1000};
  (void)nanosleep(&t, NULL);
}
#endif

/* Loads plug-in p and finds its entry point; false, with a note, when
** either fails (a name it imports that the host lacks, for one). */
static bool load(Plugin &p)
{
  p.atExit = NULL;
#ifdef _WIN32
  p.module = LoadLibraryA(p.path.c_str());
  if (p.module == NULL) {
    say("[host] LoadLibrary %s failed: %lu\n", p.path.c_str(), (unsigned long)GetLastError());
    return false;
  }
  p.entry = (EntryPoint)(void (*)(void))GetProcAddress(p.module, "mexFunction");
#else
  /* Local, as hosts load plug-ins: nothing of one leaks into the next. */
  p.module = dlopen(p.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (p.module == NULL) {
    say("[host] dlopen failed: %s\n", dlerror());
    return false;
  }
  p.entry = (EntryPoint)dlsym(p.module, "mexFunction");
#endif
  if (p.entry == NULL) {
    say("[host] %s has no mexFunction\n", p.path.c_str());
    return false;
  }
  return true;
}

/* Runs plug-in p's at-exit handler and unloads it; false when it stays
** in the process. */
static bool unload(Plugin &p)
{
  Handler handler = {p.atExit};
  p.atExit = NULL;
  if (handler.fn != NULL) {
    say("[host] at-exit\n");
    if (!guarded(runHandler, &handler)) say("[host] at-exit: raised \"%s\"\n", standinErrorText());
  } else {
    say("[host] at-exit: none\n");
  }
  if (standinLockCount() != 0) say("[host] %d locks held after at-exit\n", standinLockCount());
  int foreign = standinMxForeignCalls() + standinMexForeignCalls();
  if (foreign > 0) say("[host] %d host calls from another thread\n", foreign);
  p.entry = NULL;
#ifdef _WIN32
  if (!FreeLibrary(p.module)) {
    say("[host] FreeLibrary failed\n");
    return false;
  }
  p.module = NULL;
#else
  if (dlclose(p.module) != 0) {
    say("[host] dlclose failed: %s\n", dlerror());
    return false;
  }
  p.module = dlopen(p.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (p.module != NULL) {
    /* A unique symbol or a thread left running keeps it mapped, and
    ** with it every static of the last session. */
    say("[host] still loaded after dlclose\n");
    (void)dlclose(p.module);
    p.module = NULL;
    return false;
  }
#endif
  say("[host] unloaded\n");
  return true;
}

/* The arguments of a call step; false for one that cannot be read. */
static bool engineArgs(const std::vector<std::string> &parts, size_t from, Call &c)
{
  c.nlhs = 2;
  c.prhs.push_back(standinCreateText(parts[from].c_str()));
  for (size_t i = from + 1; i < parts.size(); i++) {
    const std::string &a = parts[i];
    char *end = NULL;
    double v = strtod(a.c_str(), &end);
    if (a == "#") {
      c.prhs.push_back(scalar(engineId));
    } else if (a.compare(0, 2, "x:") == 0) {
      std::vector<unsigned char> bytes;
      if (!parseHex(a.c_str() + 2, bytes)) return false;
      c.prhs.push_back(standinCreateUint8(1, bytes.size(), bytes.data()));
    } else if (!a.empty() && *end == '\0') {
      c.prhs.push_back(scalar(v));
    } else {
      c.prhs.push_back(standinCreateText(a.c_str()));
    }
  }
  return true;
}

/* A call step's outputs; an open's is the id the next steps' "#" names. */
static void showOutputs(const std::string &name, Call &c)
{
  for (int i = 0; i < c.nlhs; i++) {
    const mxArray *a = c.plhs[i];
    if (a == NULL) continue;
    std::string s;
    char b[48];
    size_t n = mxIsDouble(a) ? (size_t)mxGetM(a) * (size_t)mxGetN(a) : 0;
    for (size_t k = 0; k < n; k++) {
      (void)snprintf(b, sizeof b, " %.17g", mxGetPr(a)[k]);
      s += b;
    }
    say("[host] %s out%d: %ux%u%s%s\n", name.c_str(), i + 1, (unsigned)mxGetM(a),
        (unsigned)mxGetN(a), mxIsDouble(a) ? "" : " (not double)", s.c_str());
  }
  if (name == "open" && c.plhs[0] != NULL && mxIsDouble(c.plhs[0]))
    engineId = mxGetScalar(c.plhs[0]);
}

/* The last output's value, NaN where there is none. */
static double lastOutput(const Call &c)
{
  for (int i = c.nlhs; i-- > 0;) {
    const mxArray *a = c.plhs[i];
    if (a != NULL) return mxIsDouble(a) && mxGetM(a) * mxGetN(a) == 1 ? mxGetScalar(a) : NAN;
  }
  return NAN;
}

/* One step; false for a step that cannot be read. */
static bool step(const std::string &text)
{
  size_t colon = text.find(':');
  std::string name = text.substr(0, colon);
  std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
  Call c = {};

  if (name == "none") {
    (void)call(name, c);
  } else if (name == "args") {
    int n = atoi(arg.c_str());
    for (int i = 0; i < n; i++) c.prhs.push_back(scalar(0));
    (void)call(name, c);
  } else if (name == "init") {
    std::vector<std::string> p = split(arg, ',');
    if (p.size() < 6 || p.size() > 7) return false;
    c.prhs.push_back(standinCreateText(p[0].c_str()));
    for (size_t i = 1; i < p.size(); i++) c.prhs.push_back(scalar(atof(p[i].c_str())));
    (void)call(name, c);
  } else if (name == "putc") {
    std::vector<unsigned char> bytes;
    if (!parseHex(arg.c_str(), bytes)) return false;
    c.prhs.push_back(standinCreateUint8(1, bytes.size(), bytes.data()));
    (void)call(name, c);
  } else if (name == "getc") {
    c.nlhs = 1;
    c.prhs.push_back(mxCreateDoubleMatrix(0, 0, mxREAL));
    std::vector<unsigned char> bytes;
    if (call(name, c) && takeBytes(c.plhs[0], bytes))
      say("[host] getc: 1x%u%s\n", (unsigned)bytes.size(), hex(bytes).c_str());
  } else if (name == "getc-until") {
    std::vector<std::string> p = split(arg, ',');
    if (p.size() != 2) return false;
    size_t want = (size_t)atoi(p[0].c_str());
    double limit = atof(p[1].c_str());
    double start = millis();
    std::vector<unsigned char> bytes;
    bool ok = true;
    while (ok && bytes.size() < want && millis() - start < limit) {
      pause20();
      Call g = {};
      g.nlhs = 1;
      g.prhs.push_back(mxCreateDoubleMatrix(0, 0, mxREAL));
      ok = guarded(invoke, &g) && takeBytes(g.plhs[0], bytes);
      keepAtExit();
      release(g);
    }
    say("[host] getc-until: %u bytes%s\n", (unsigned)bytes.size(), hex(bytes).c_str());
  } else if (name == "flags") {
    c.nlhs = 4;
    if (call(name, c)) {
      std::string s;
      for (mxArray *a : c.plhs) {
        char b[32];
        (void)snprintf(b, sizeof b, " %g", a != NULL ? mxGetScalar(a) : -1.0);
        s += b;
      }
      say("[host] flags:%s\n", s.c_str());
    }
  } else if (name == "call") {
    std::vector<std::string> p = split(arg, ',');
    if (!engineArgs(p, 0, c)) return false;
    if (call(p[0], c)) showOutputs(p[0], c);
  } else if (name == "until") {
    std::vector<std::string> p = split(arg, ',');
    if (p.size() < 3) return false;
    double limit = atof(p[0].c_str()), want = atof(p[1].c_str());
    double start = millis();
    for (;;) {
      Call u = {};
      if (!engineArgs(p, 2, u)) return false;
      bool returned = guarded(invoke, &u);
      keepAtExit();
      if (!returned || lastOutput(u) == want || millis() - start >= limit) {
        if (returned) {
          say("[host] %s: returned\n", p[2].c_str());
          showOutputs(p[2], u);
        } else {
          say("[host] %s: raised \"%s\"\n", p[2].c_str(), standinErrorText());
        }
        release(u);
        break;
      }
      release(u);
      pause20();
    }
  } else if (name == "locks") {
    say("[host] locks: %d\n", standinLockCount());
  } else if (name == "reload") {
    if (!unload(plugins[current]) || !load(plugins[current])) exit(3);
  } else if (name == "load") {
    if (arg.empty()) return false;
    plugins.push_back(Plugin{arg, NULL, NULL, NULL});
    current = plugins.size() - 1;
    if (!load(plugins[current])) exit(3);
  } else if (name == "use") {
    char *end = NULL;
    unsigned long n = strtoul(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || n >= plugins.size()) return false;
    current = (size_t)n;
  } else {
    return false;
  }
  release(c);
  return true;
}

int main(int argc, char **argv)
{
  if (argc < 2) {
    say("usage: plugin_host PLUGIN STEP...\n");
    return 2;
  }
  plugins.push_back(Plugin{argv[1], NULL, NULL, NULL});
  if (!load(plugins[0])) return 3;

  int status = 0;
  for (int i = 2; i < argc && status == 0; i++) {
    if (!step(argv[i])) {
      say("[host] cannot read step %s\n", argv[i]);
      status = 2;
    }
  }
  while (!plugins.empty()) {
    if (plugins.back().module != NULL && !unload(plugins.back()) && status == 0) status = 3;
    plugins.pop_back();
  }
  return status;
}
