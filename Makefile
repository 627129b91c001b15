# Thin wrappers over scripts/install-deps, CMake presets, CTest and kbuild.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build check check-asan check-tsan bench fuzz modules vm-check firmware run clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

check: build modules firmware vm-check
	scripts/check-layering
	scripts/check-thread-safety $(JOBS)
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

check-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS="allocator_may_return_null=1" ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

check-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1" ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

bench: build
	@set -e; for b in build/default/benchmarks/*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_min_time=0.2; done

FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	@set -e; for f in build/fuzz/fuzzers/*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); \
	  corpus=fuzz/corpus/$$name; mkdir -p build/fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz/ build/fuzz/corpus/$$name $$( [ -d $$corpus ] && echo $$corpus ); done

modules: deps
	$(MAKE) -C drivers

# The modules loaded and exercised in QEMU on Debian's own kernel (see README).
vm-check: modules
	drivers/vm/vm-check

firmware: deps
	@if [ -f firmware/tavulcontroller/Makefile ]; then $(MAKE) -C firmware/tavulcontroller m4; fi

run: build
	@if [ -x build/default/zulapp/zulapp ]; then cd sim && exec ../build/default/zulapp/zulapp; \
	else echo "run: zulapp is not built yet"; exit 1; fi

clean:
	rm -rf build
	-$(MAKE) -C drivers clean
