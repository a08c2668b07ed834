# SPDX-License-Identifier: LGPL-2.1-or-later
# Front door of the build. Every target installs what it lacks, configures
# its own build directory and builds before it runs.
MESON ?= meson
JOBS ?= $(shell nproc)
TEST_ARGS ?=

.PHONY: all deps build check check-machine demo check-asan check-tsan fuzz soak bench clean

all: build

deps:
	@scripts/deps.sh base

build/build.ninja: | deps
	$(MESON) setup build -Dtests=enabled -Ddocs=enabled

build: build/build.ninja
	ninja -C build -j $(JOBS)

# The whole test suite but the long soak run and the tests that change a
# machine-wide setting: the default test setup, which a bare `meson test`
# runs too.
check: build
	$(MESON) test -C build --print-errorlogs $(TEST_ARGS)

# The overflow tests again on the kernel's own queue: they lower
# fs.inotify.max_queued_events for the whole machine for a moment (as
# root; they skip otherwise).
check-machine: build
	$(MESON) test -C build --suite machine --print-errorlogs $(TEST_ARGS)

demo: build
	@scripts/demo.sh build

# AddressSanitizer with leak detection and UndefinedBehaviorSanitizer;
# any report fails the test that gave it. GLib keeps its slices in
# malloc so that ASan sees every block. Suppressions name GLib only.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	G_SLICE=always-malloc G_DEBUG=gc-friendly
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/sanitizers/tsan.supp" \
	G_SLICE=always-malloc

# The introspection dumper that g-ir-scanner builds and runs would link the
# sanitizers too, and their reports end the build; the plain build covers
# introspection and the Python test.
build-asan/build.ninja: | deps
	$(MESON) setup build-asan -Dtests=enabled -Dintrospection=disabled -Db_sanitize=address,undefined -Db_lundef=false

check-asan: build-asan/build.ninja
	ninja -C build-asan -j $(JOBS)
	$(ASAN_ENV) $(MESON) test -C build-asan --print-errorlogs --timeout-multiplier 3 $(TEST_ARGS)

build-tsan/build.ninja: | deps
	$(MESON) setup build-tsan -Dtests=enabled -Dintrospection=disabled -Db_sanitize=thread -Db_lundef=false

check-tsan: build-tsan/build.ninja
	ninja -C build-tsan -j $(JOBS)
	$(TSAN_ENV) $(MESON) test -C build-tsan --print-errorlogs --timeout-multiplier 5 $(TEST_ARGS)

# No introspection data: g-ir-scanner links its helper against the
# instrumented library without the sanitizer runtimes, and fails.
build-fuzz/build.ninja:
	@scripts/deps.sh fuzz
	CC=clang CXX=clang++ $(MESON) setup build-fuzz -Dfuzzing=true -Dtests=disabled -Dintrospection=disabled \
		-Db_lundef=false

fuzz: build-fuzz/build.ninja
	ninja -C build-fuzz -j $(JOBS)
	@scripts/fuzz.sh build-fuzz $(or $(FUZZ_SECONDS),60)

# The randomised soak over real directories, under ASan so that a leak
# fails it too. TARVEL_SOAK_OPS, TARVEL_SOAK_SECONDS and TARVEL_SOAK_SEED
# pass through to it.
soak: build-asan/build.ninja
	ninja -C build-asan -j $(JOBS)
	$(ASAN_ENV) $(MESON) test -C build-asan --suite soak --print-errorlogs --verbose $(TEST_ARGS)

build-bench/build.ninja:
	@scripts/deps.sh bench
	$(MESON) setup build-bench -Dbench=true -Dtests=disabled -Dbuildtype=release

bench: build-bench/build.ninja
	ninja -C build-bench -j $(JOBS)
	@scripts/bench.sh build-bench

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
