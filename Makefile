# The README's commands. Each one does its own set-up on a fresh machine.
.PHONY: deps build build-debug build-tsan run test bench format clean

deps:
	@bash scripts/install-deps

build/release/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset release >/dev/null

build/debug-san/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset debug-san >/dev/null

build/tsan/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset tsan >/dev/null

build: deps build/release/build.ninja
	cmake --build --preset release

build-debug: deps build/debug-san/build.ninja
	cmake --build --preset debug-san

# ThreadSanitizer: the capture restart tests, the signaling server's threaded cases, and what
# they run.
build-tsan: deps build/tsan/build.ninja
	cmake --build --preset tsan

run: build
	@bash scripts/run

test: build build-debug
	ctest --preset release
	ctest --preset debug-san
	$(MAKE) build-tsan
	ctest --preset tsan

bench: build
	@bash scripts/bench

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
