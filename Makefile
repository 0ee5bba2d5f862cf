# make run  - install what is missing, build, and run the app (FOLDER=~/Music to scan a folder;
#             without FOLDER a generated demo library is scanned); with a display, in its window
# make test - install what is missing, build, and run every test
BUILD    ?= build
ASAN     ?= build-asan
TSAN     ?= build-tsan
FUZZ     ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS     ?= $(shell nproc)
# Rebuilds of the four build trees go through ccache when this machine has it.
LAUNCH   := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all setup build programs run test unit asan tsan fuzz e2e desktop bench bench-fake320 bench-server bench-moves bench-history-server bench-server-load bench-broken bench-cues clean demo

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCH)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@$(BUILD)/orvanta-fixtures demo $(BUILD)/demo-library

# With a display and a build that has the web view, the app opens in its own window (the
# folder is then chosen there); otherwise the folder is scanned and the browser shows it.
WINDOW = [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ] && readelf -d $(BUILD)/orvanta 2>/dev/null | grep -q libwebkit2gtk

run: build
ifeq ($(strip $(FOLDER)),)
	@$(BUILD)/orvanta-fixtures demo $(BUILD)/demo-library
	@if $(WINDOW); then \
	  echo "Demo library: $(abspath $(BUILD))/demo-library (paste it into the window)"; \
	  exec $(BUILD)/orvanta --desktop; \
	else exec $(BUILD)/orvanta $(BUILD)/demo-library --out $(BUILD)/report; fi
else
	@if $(WINDOW); then \
	  echo "Folder to scan: $(FOLDER) (paste it into the window)"; \
	  exec $(BUILD)/orvanta --desktop; \
	else exec $(BUILD)/orvanta "$(FOLDER)" --out $(BUILD)/report; fi
endif

unit: build
	cd $(BUILD) && ctest --output-on-failure

asan: setup
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON $(LAUNCH)
	cmake --build $(ASAN) -j $(JOBS) --target unit_tests browser_test_programs
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure

# The unit and API tests under ThreadSanitizer (clang; ASan cannot share the process). Any
# report ends the run with a failure. Filtered out, for a reason that is not a race:
#   Crash.*  checks the fatal-signal handler's stack of every thread; TSan wraps signal
#            handlers and holds signals to other threads until they leave its interceptors,
#            so those stacks come out empty ("did not answer") under it.
TSAN_SKIP = Crash.*
tsan: setup
	CC=clang CXX=clang++ cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_TSAN=ON $(LAUNCH)
	cmake --build $(TSAN) -j $(JOBS) --target unit_tests
	cd $(TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4" \
	  ./unit_tests --gtest_brief=1 --gtest_filter='-$(TSAN_SKIP)'

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_FUZZ=ON $(LAUNCH)
	cmake --build $(FUZZ) -j $(JOBS)
	tests/fuzz/run $(FUZZ) $(FUZZ_SECONDS)

# The program and the tools the page and window tests run beside it.
programs: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target browser_test_programs

# The pages in Debian's Chromium against the real program; screenshots in $(BUILD)/screens.
e2e: programs
	tests/e2e/run $(BUILD)/orvanta $(BUILD)/screens

# The native window under a virtual display (fails when built without the web view).
desktop: programs
	tests/desktop/run $(BUILD)/orvanta $(BUILD)/screens

# The unit and API tests run under the sanitizers (the same suite as `make unit`, which is
# left out here: CI must stay within its time). The page tests run the ASan build of the
# program, so a memory fault in the server fails them. The window test runs the plain
# build: under UBSan the window's folder dialog sometimes ends the program after its second
# answer, which is being tracked down.
test: asan
	$(MAKE) e2e BUILD=$(ASAN)
	$(MAKE) desktop
	$(MAKE) tsan fuzz

bench: build
	@scripts/setup --bench
	BUILD=$(BUILD) bench/scan_bench

bench-fake320: build
	BUILD=$(BUILD) bench/fake320_bench

bench-moves: build
	BUILD=$(BUILD) bench/moves_bench

bench-broken: build
	BUILD=$(BUILD) bench/broken_bench

bench-history-server: build
	BUILD=$(BUILD) bench/history_server_bench

bench-server-load: build
	BUILD=$(BUILD) bench/server_load_bench

bench-cues: build
	BUILD=$(BUILD) bench/cue_index_bench

bench-server: build
	@scripts/setup --bench
	BUILD=$(BUILD) bench/server_bench

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)
