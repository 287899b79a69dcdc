# The front door: every target installs what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 3
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: deps configure build run test bench soak asan fuzz clean compile-times build-time

# On a terminal the build shows ninja's [n/N] line; in a log it stays quiet.
NINJA_QUIET = $$([ -t 2 ] || echo -- --quiet)

deps:
	@scripts/install-deps

configure: deps
	@test -f $(BUILD)/build.ninja || { echo "set-up: configuring the build in $(BUILD)" >&2; \
	  cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug >&2; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(NINJA_QUIET) >&2

run: build
	@$(BUILD)/tovrin $(ARGS)

test: build
	@echo "running the tests" >&2
	@cd $(BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

# Each runs even when one before it misses a goal; the misses are listed at the end.
BENCHES = bench_startup \
	bench_wire \
	bench_file_tools \
	bench_run_output \
	bench_mcp \
	bench_lsp \
	bench_search \
	bench_map \
	bench_gguf \
	bench_places \
	bench_dialects \
	bench_chat_answer \
	bench_draw \
	bench_transcript \
	bench_screen \
	bench_screen_stream \
	bench_typing \
	bench_turn \
	bench_p2p \
	bench_punch \
	bench_road \
	bench_host \
	bench_host_idle \
	bench_groves \
	bench_pairing \
	bench_host_watch \
	bench_host_view \
	bench_world_map \
	bench_grove_models \
	bench_group_view \
	bench_history \
	bench_install \
	bench_session \
	bench_big_files \
	bench_task_steps \
	bench_first_task \
	bench_sprout \
	bench_proxy_latency \
	bench_earlier_tasks \
	bench_link_join \
	bench_trust_scan \
	bench_pool \
	bench_chat_frame \
	bench_friend_hours \
	bench_give_take \
	bench_tree_hash \
	bench_engine_real \
	bench_tree \
	bench_review \
	bench_page_text \
	bench_export_diagrams \
	bench_export_task \
	bench_highlight \
	bench_watch_page \
	bench_group_load \
	bench_host_road

bench: deps
	@test -f $(BENCH_BUILD)/build.ninja || cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >&2
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target benchmarks $(NINJA_QUIET) >&2
	@failed=""; for b in $(BENCHES); do $(BENCH_BUILD)/bench/$$b || failed="$$failed $$b"; done; \
	  if [ -n "$$failed" ]; then echo "benchmarks that missed a goal or failed:$$failed" >&2; exit 1; fi

# Two hours of a full-screen session in tmux, its memory printed as it goes
# (SOAK_SECONDS for another length); not part of `make bench`.
SOAK_SECONDS ?= 7200
soak: deps
	@test -f $(BENCH_BUILD)/build.ninja || cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release >&2
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_soak tovrin $(NINJA_QUIET) >&2
	@$(BENCH_BUILD)/bench/bench_soak $(SOAK_SECONDS)

# Undefined behaviour fails the test rather than scrolling by in a passing one;
# leaks in libraries we do not own are listed in scripts/lsan.supp. Every ASan and
# LSan report, the tests' own and those of the programs they run (which may end as
# a test expects anyway), lands in $(ASAN_BUILD)/sanitizer/ and fails the run.
# (UBSan's still go to standard error: beside ASan its runtime ignores log_path.)
ASAN_REPORTS = $(CURDIR)/$(ASAN_BUILD)/sanitizer
ASAN_ENV  = detect_leaks=1:log_path=$(ASAN_REPORTS)/report
UBSAN_ENV = halt_on_error=1:print_stacktrace=1
LSAN_ENV  = suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0

asan: deps
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_SANITIZE=ON >&2
	@cmake --build $(ASAN_BUILD) -j $(JOBS) -- --quiet >&2
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=$(ASAN_ENV) UBSAN_OPTIONS=$(UBSAN_ENV) LSAN_OPTIONS=$(LSAN_ENV) \
	  ctest --output-on-failure --timeout 900 -j $(JOBS); tests=$$?; \
	  reports=$$(ls $(ASAN_REPORTS)); \
	  for r in $$reports; do echo "== $(ASAN_REPORTS)/$$r"; cat $(ASAN_REPORTS)/$$r; done; \
	  test $$tests -eq 0 && test -z "$$reports"

# libFuzzer under clang 16 (installed here only): every target for FUZZ_SECONDS,
# FUZZ_JOBS at a time; findings land in $(FUZZ_BUILD)/findings.
fuzz: deps
	@scripts/install-deps --fuzz
	@test -f $(FUZZ_BUILD)/build.ninja || CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_FUZZ=ON >&2
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets -- --quiet >&2
	@scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Per-unit compile times of the last build in $(BUILD), from its .ninja_log.
compile-times:
	@scripts/compile-times $(BUILD)

# A clean Debug build in $(TIME_BUILD) without ccache, timed, then its per-unit times:
# the build-time measurement (`make build-time JOBS=8` on a quiet machine).
TIME_BUILD ?= build-time
build-time: deps
	@rm -rf $(TIME_BUILD) && cmake -S . -B $(TIME_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug >&2
	@CCACHE_DISABLE=1 bash -c 'time cmake --build $(TIME_BUILD) -j $(JOBS) $(NINJA_QUIET)' >&2
	@scripts/compile-times $(TIME_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(TIME_BUILD)
