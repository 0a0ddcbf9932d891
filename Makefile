# Entry points. `make run` and `make test` install what is missing first.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
WIN_DIR   ?= build-windows
FUZZ_SECONDS ?= 60
CMAKE_GEN := -G Ninja

.PHONY: deps build run test test-unit test-asan test-tsan bench fuzz windows clean

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The desktop app where a display exists, the console server elsewhere.
run: build
	@if [ -x $(BUILD)/desktop_app/tarvolin ]; then exec $(BUILD)/desktop_app/tarvolin; \
	else exec $(BUILD)/server/tarvolin-server; fi

test-unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test again under AddressSanitizer + UBSan, the real-peer end-to-end
# tests included: only they link every layer with real sockets. Leaks that
# the desktop window's system libraries keep are suppressed (tests/lsan.supp).
test-asan: deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARVOLIN_SANITIZE=address,undefined -DTARVOLIN_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLIN_SANITIZE=thread -DTARVOLIN_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) -LE e2e

# Run in order: the Windows smoke test uses the fixed ports 3000 and 1935.
test: test-unit test-asan test-tsan windows

# Cross-built for Windows (mingw-w64), its tests and a smoke test of
# tarvolin-server.exe run under wine in a headless prefix inside $(WIN_DIR)
# (rtmp:// and rtmps:// forwarding, refused certificates).
windows: deps
	cmake -S . -B $(WIN_DIR) $(CMAKE_GEN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DTARVOLIN_BENCH=OFF
	cmake --build $(WIN_DIR) -j $(JOBS)
	bash tests/windows/wine-prefix.sh $(WIN_DIR)
	WINEPREFIX=$(CURDIR)/$(WIN_DIR)/wineprefix ctest --test-dir $(WIN_DIR) --output-on-failure -j $(JOBS)
	@# The Linux server through the same smoke test first (when built), for figures measured alike.
	if [ -x $(BUILD)/server/tarvolin-server ]; then bash tests/windows/smoke.sh $(BUILD); fi
	bash tests/windows/smoke.sh $(WIN_DIR)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done
	@for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; BUILD=$(BUILD) bash "$$s" || exit 1; done

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVOLIN_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/*_fuzz; do [ -x "$$f" ] || continue; echo "== $$f"; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$(basename $$f); \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus/$$(basename $$f) || exit 1; done

clean:
	rm -rf $(BUILD) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(WIN_DIR)
