# Thin wrappers over scripts/install-deps, CMake presets, CTest and kbuild.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps deps-aarch64 build check check-aarch64 check-asan check-tsan bench fuzz modules vm-check firmware run clean

all: build

deps:
	scripts/install-deps

deps-aarch64:
	scripts/install-deps aarch64

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

check: build modules firmware vm-check
	# zulapp as the camera runs it, without the simulated camera: built so that it cannot rot.
	cmake --build --preset default -j $(JOBS) --target zulapp_without_sim
	scripts/check-layering
	scripts/check-thread-names
	scripts/check-thread-safety $(JOBS)
	scripts/check-grouped-sources build/default
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

# The user-space libraries, programs and tests cross-built for the camera's Cortex-A53 cores
# and run under QEMU user-mode emulation (no kernel modules, Cortex-M4 image, benchmarks or
# fuzzers). Tests that start another AArch64 program need the kernel's binfmt_misc handler
# for QEMU; where it cannot be registered they are left out, and named.
AARCH64_STARTS_PROGRAMS = DeathTest|Death\.|^MvErrorContextTest\.|^ZulappProgram\.|^ZulappStartup\.|^RunningJobCameraTest\.TheProgram|^ZentrelctlTest\.|^Network\.|InAPrivateNetwork|^GosTask\.(NormalPolicyMappingTable|RoundRobinMappingTable|RefusedSchedulingFailsCreation)$$|^RunningModeScheduling\.ThreadsRunInTheClassOfNewTasks$$
# Tests that QEMU's user mode cannot run as the kernel would: it does not translate
# the multicast-interface socket option ("Unsupported setsockopt level=0 optname=32"),
# which the multicast channel and both name responders (also in the program) set,
# and its answer to the TCP_INFO socket option carries no window scales (they read 0); nor
# does it deliver the kernel's transmit time stamps from the socket's error queue, which the
# WebSocket loop's acknowledgement reports read, nor the socket's unsent-bytes count and
# last-data-sent time with which a reply that does not move is measured.
AARCH64_EMULATION_GAPS = ^UdpChannelTest\.MulticastGroupAcrossNamespaces$$|^LLMNR\.|^mDNSResponder\.|^NameResponderStop\.|^ZulappNetwork\.|^SocketPairTest\.AcceptedConnectionsCarryLargeValuesWithoutDelay$$|^WebSocketConnectionLoop\.KernelAcknowledgementsReportTheMessagesWritten$$|^SocketTest\.SendStalledCountsOnlyWhileThePeerTakesNothing$$|^TCPTransportServerTest\.ANewcomerTakesTheSlotOfAReplyThatDoesNotMove$$|^ZulappConfigurationPort\.NonReadersThatReconnectLeaveRoomForANormalClient$$
# With a cold compiler cache a whole cross build does not fit the CI's time on a small
# machine: scripts/cross-build then builds only the libraries' unit tests, and says so.
check-aarch64: deps-aarch64
	cmake --preset aarch64
	scripts/cross-build build/aarch64 $(JOBS)
	@labels=; if [ "$$(cat build/aarch64/test-scope)" = library ]; then \
	  labels='-L ^library$$'; \
	  echo "check-aarch64: only the libraries' unit tests run, as the compiler cache was cold"; \
	fi; \
	if grep -qsx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 && grep -qsx enabled /proc/sys/fs/binfmt_misc/status; then \
	  echo "check-aarch64: left out, as user-mode emulation cannot run them: $(AARCH64_EMULATION_GAPS)"; \
	  ctest --preset aarch64 -j $(JOBS) $$labels -E '$(AARCH64_EMULATION_GAPS)' --repeat after-timeout:2 $(CTEST_ARGS); \
	else \
	  echo "check-aarch64: skipped, as they start another AArch64 program and no binfmt_misc handler is registered:"; \
	  ctest --preset aarch64 -N $$labels -R '$(AARCH64_STARTS_PROGRAMS)' | grep 'Test *#'; \
	  ctest --preset aarch64 -j $(JOBS) $$labels -E '$(AARCH64_STARTS_PROGRAMS)|$(AARCH64_EMULATION_GAPS)' --repeat after-timeout:2 $(CTEST_ARGS); \
	fi

check-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ASAN_OPTIONS="allocator_may_return_null=1" ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

check-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 allocator_may_return_null=1" ctest --preset tsan -j $(JOBS) $(CTEST_ARGS)

# Every benchmark program in full; one that crashes or reports an error stops the run
# (Google Benchmark itself still exits with 0 after an error).
bench: build
	@set -e; mkdir -p build/default/bench-results; for b in build/default/benchmarks/*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; out=build/default/bench-results/$$(basename $$b).json; \
	  "$$b" --benchmark_min_time=0.2 --benchmark_out=$$out --benchmark_out_format=json; \
	  if grep -q '"error_occurred": true' $$out; then echo "$$b reported an error"; exit 1; fi; done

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

# zulapp on a simulated camera kept in build/run between runs (see
# scripts/run-sim), with the demonstration job in an empty start-up bank;
# BOARD=r610q for the other board, ZULAPP_OPTIONS for further options,
# FRESH=1 to generate the tree anew (the jobs of earlier runs go).
BOARD ?= r510q
ZULAPP_OPTIONS ?=
FRESH ?= 0
run: build
	@ZUL_FRESH_TREE=$(FRESH) ZUL_DEMO_JOB=build/default/zulapp/training/zuldemojob scripts/run-sim build/default/zulapp/zulapp $(BOARD) $(ZULAPP_OPTIONS)

clean:
	rm -rf build
	-$(MAKE) -C drivers clean
