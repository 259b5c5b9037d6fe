# make        build the Octave extension: build/uartbox.mex
# make test   install what is missing, build everything, run every suite
# make demo   a whole session against the simulated device
JOBS ?= 2
CMAKE_TYPE ?= RelWithDebInfo

.PHONY: all deps build asan tsan test demo clean

all: build

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(CMAKE_TYPE)
	cmake --build build -j$(JOBS)

asan: deps
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DUARTBOX_SANITIZE=address
	cmake --build build/asan -j$(JOBS)

tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DUARTBOX_SANITIZE=thread
	cmake --build build/tsan -j$(JOBS)

test: build asan tsan
	cd build && ctest --output-on-failure
	cd build/asan && ctest --output-on-failure
	cd build/tsan && bash ../../tools/no-aslr.sh ctest --output-on-failure

demo: build
	bash tools/demo.sh build

clean:
	rm -rf build
