# Front door of the project: `make run` and `make test` do all the set-up they need.
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RELEASE_DIR := build/release
BENCH_DIR := build/bench

.PHONY: all deps test build-test release run bench fuzz-build fuzz crash-safety concurrency hostile-peers deb stand-ins package-check clean

all: release

deps:
	@scripts/install-deps

TEST_CONFIGURE := cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVO_TEST_BUILD=ON -DKELVO_BUILD_TESTS=ON >/dev/null

build-test: deps
	@$(TEST_CONFIGURE)
	@cmake --build $(TEST_DIR) -j $(JOBS)

# Each test's time limit and temporary folder are set where the tests are declared (cmake/kelvo.cmake).
test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

AGENT := $(RELEASE_DIR)/src/cli/kelvo-monitoring-agent
LOCAL_CONFIG := var/config.yaml

# One monitoring pass over this machine with a local configuration under var/ (Telegram off),
# then what it found and the overview (plain when the output is not a terminal). The pass's own exit
# status is kept; the overview's verdict (2: a problem found) does not change it, its failure does.
run: release
	@mkdir -p var
	@[ -f $(LOCAL_CONFIG) ] || $(AGENT) --config $(LOCAL_CONFIG) init
	@status=0; $(AGENT) --config $(LOCAL_CONFIG) run --once || status=$$?; \
	  echo "== incidents"; found=$$($(AGENT) --config $(LOCAL_CONFIG) incidents list) || status=$$?; \
	  if [ -n "$$found" ]; then echo "$$found"; else echo "no incidents"; fi; \
	  echo "== history"; $(AGENT) --config $(LOCAL_CONFIG) kvl status || status=$$?; \
	  echo "== overview"; if [ -t 1 ]; then form=; else form=--plain; fi; \
	  $(AGENT) --config $(LOCAL_CONFIG) overview $$form; verdict=$$?; \
	  [ $$verdict -eq 0 ] || [ $$verdict -eq 2 ] || status=$$verdict; \
	  exit $$status

bench: deps
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# libFuzzer targets (clang, address and undefined sanitizers), each run FUZZ_SECONDS side by side.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# The service killed at random moments, and command-line invocations against a running service.
crash-safety: release
	@scripts/crash-safety $(RELEASE_DIR) 50

concurrency: release
	@scripts/concurrency $(RELEASE_DIR) 100

# The release service against Bot API and relay stand-ins that misbehave (stall, trickle, 50 MB,
# bad or deep JSON, 400 refusals, 429, redirects, cut connections, press floods, cards taken but
# answered badly, outages longer than retention or the due hand-offs keep), every mode side by side.
HOSTILE_PEERS_HARNESS := $(TEST_DIR)/tests/support/hostile-peers-harness
hostile-peers: release
	@$(TEST_CONFIGURE)
	@cmake --build $(TEST_DIR) -j $(JOBS) --target hostile-peers-harness
	@scripts/hostile-peers $(RELEASE_DIR) $(HOSTILE_PEERS_HARNESS)

# The Debian package, built from a copy of the tree with the packaging in packaging/debian.
DEB_DIR := build/deb
DEB := build/kelvo-monitoring-agent_amd64.deb
deb: deps
	@rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)/src
	@tar -C . --exclude=./build --exclude=./var --exclude=./.git -cf - . | tar -C $(DEB_DIR)/src -xf -
	@cp -r packaging/debian $(DEB_DIR)/src/debian
	@cd $(DEB_DIR)/src && dpkg-buildpackage -b -us -uc -j$(JOBS) >../build.log 2>&1 || { tail -n 40 ../build.log; exit 1; }
	@cp $(DEB_DIR)/kelvo-monitoring-agent_*_amd64.deb $(DEB)
	@echo "package: $(DEB)"

# The stand-ins that scripts start as programs (the package server of the package check).
PACKAGE_SERVER := $(TEST_DIR)/tests/support/package-server-stand-in
stand-ins: deps
	@$(TEST_CONFIGURE)
	@cmake --build $(TEST_DIR) -j $(JOBS) --target package-server-stand-in

# Builds the package and checks it; installs it on this machine (and updates it from a local package
# server) only as root with KELVO_PACKAGE_INSTALL=1 or CI=true.
package-check: deb stand-ins
	@scripts/package-check $(DEB) $(PACKAGE_SERVER)

clean:
	rm -rf build
