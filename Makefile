# make        build what a user installs: build/uartbox.mex, build/matlab/uartbox.mexa64, the help files
# make check  build with the tests, then the quick suites: unit, platform, end-to-end, toolbox, readme, lang
# make test   install what is missing (as root), build everything, run every suite
# make demo   install what is missing (as root), then a whole session against the simulated device
# make windows  the Windows plug-ins in build/windows: the 32-bit pair and uartbox.mexw64
# make dist    the Octave package: build/dist/uartbox-<version>.tar.gz
# make bench   uartbox against Octave's serialport and a plain read loop: build/bench/report.md
# make fuzz    random calls under ASan+UBSan for FUZZ_SECONDS; FUZZ_SEED repeats a run
# make soak    traffic both ways for SOAK_SECONDS, then clear timed at the longest Sleep values
# make realdrv the kernel's own serial drivers (8250, ftdi_sio) in a QEMU guest: tools/lab
JOBS ?= 2
FUZZ_SECONDS ?= 300
SOAK_SECONDS ?= 3600
CMAKE_TYPE ?= RelWithDebInfo

DEPS_FLAGS ?=
# The test programs, uartsim and the bench programs: on for the targets that
# run them, which alone need the test libraries.
TESTS ?= OFF
# make test turns warnings into errors; a plain make only shows them.
WERROR ?= OFF
WINDOWS_FLAGS = $(if $(filter ON,$(WERROR)),--werror)

.PHONY: all deps build check asan tsan test demo clean windows wine-test fuzz soak bench dist lab realdrv

all: build

# make test and make demo install packages (as root); otherwise deps names
# what is missing.
deps:
	@bash tools/install-deps.sh $(DEPS_FLAGS) $(if $(filter ON,$(TESTS)),--tests)

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE) -DUARTBOX_WERROR=$(WERROR) -DUARTBOX_TESTS=$(TESTS)
	cmake --build build -j$(JOBS)

asan tsan: TESTS = ON
asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DUARTBOX_SANITIZE=address -DUARTBOX_WERROR=$(WERROR) -DUARTBOX_TESTS=ON
	cmake --build build/asan -j$(JOBS)

tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DUARTBOX_SANITIZE=thread -DUARTBOX_WERROR=$(WERROR) -DUARTBOX_TESTS=ON
	cmake --build build/tsan -j$(JOBS)

check test demo bench soak fuzz realdrv: TESTS = ON

# The plain build's quick suites, for while you work; make test before a commit.
check: build
	cd build && ctest -j$(JOBS) --output-on-failure -L 'unit|platform|e2e|toolbox|readme|lang'

# QEMU, and a Debian kernel and busybox unpacked into the lab's cache; the
# realdrv suite skips where they cannot be had.
lab:
	bash tools/lab/lab.sh setup || [ $$? = 77 ]

realdrv: build lab
	cd build && ctest --output-on-failure -L realdrv

test demo: DEPS_FLAGS = --install
test: WERROR = ON
# The real drivers' suite runs last: the longest, and the one whose
# failure needs its output at the end of the log.
test: build asan tsan wine-test lab
	cd build && ctest --output-on-failure -LE realdrv
	cd build/asan && ctest --output-on-failure
	cd build/tsan && bash ../../tools/no-aslr.sh ctest --output-on-failure
	cd build && ctest --output-on-failure -L realdrv

windows:
	bash tools/build-windows.sh --install $(WINDOWS_FLAGS)
	bash tools/build-windows.sh --mexw64 --install $(WINDOWS_FLAGS)

# Table checks of the plug-ins and the Wine scenarios; they report as
# skipped where the toolchain or Wine cannot be had.
wine-test: windows
	bash tools/install-wine-deps.sh
	cmake -S tests/wine -B build/wine
	cmake --build build/wine
	cd build/wine && ctest --output-on-failure

# The Octave package, for pkg install.
dist:
	bash package/make-dist.sh

fuzz: asan
	cd build/asan && UARTBOX_FUZZ_SECONDS=$(FUZZ_SECONDS) UARTBOX_FUZZ_SEED=$(FUZZ_SEED) \
	  ./tests/fuzz/fuzz_tests

soak: build
	cd build && UARTBOX_SOAK_SECONDS=$(SOAK_SECONDS) ./tests/soak/soak_tests

bench: build
	bash bench/run.sh build

demo: build
	bash tools/demo.sh build

clean:
	rm -rf build
