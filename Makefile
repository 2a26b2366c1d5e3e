# The two commands of the README: `make run` and `make test`.
BUILD       ?= build
BUILD_ASAN  ?= build-asan
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
RUN_ARGS    ?=
# The board of build-board and run-board: versatilepb or lm3s6965.
BOARD       ?= versatilepb
# Groups of scripts/packages that must be installed; the test targets (and
# what they build) need the suite's packages too.
PACKAGE_GROUPS ?= build

.PHONY: all help build build-asan run test test-plain test-asan clean packages

all: build

# One line a target.
help:
	@echo 'make [all]       build $(BUILD)/ (the firmware, its tools and the suite)'
	@echo 'make run         build, then start the firmware (RUN_ARGS="..." passes options)'
	@echo 'make test        build, then run the suite, plain and under ASan+UBSan'
	@echo 'make test-plain  the suite in $(BUILD)/ only'
	@echo 'make test-asan   the suite under ASan+UBSan in $(BUILD_ASAN)/ only'
	@echo 'make build       build $(BUILD)/ (the same as make all)'
	@echo 'make build-asan  build $(BUILD_ASAN)/ with ASan+UBSan'
	@echo 'make run-demo    build the demo site of demo/ in $(BUILD_DEMO)/, then start it'
	@echo 'make build-board build the board image of BOARD=versatilepb (default) or lm3s6965 (scripts/board build)'
	@echo 'make run-board   build the board image of BOARD, then boot it under qemu (RUN_ARGS too)'
	@echo 'make coverage    line and branch coverage of the suite per folder, in $(BUILD_COV)/'
	@echo 'make packages    install the missing Debian packages of PACKAGE_GROUPS ($(PACKAGE_GROUPS))'
	@echo 'make clean       remove $(BUILD)/ and $(BUILD_ASAN)/'
	@echo 'make help        this list'

test test-plain test-asan: PACKAGE_GROUPS = test

# Installs what is missing as root, or says what to install (TORVA_NO_INSTALL=1 skips it).
packages:
	@scripts/install-packages $(PACKAGE_GROUPS)

$(BUILD)/CMakeCache.txt: | packages
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

# Configured again each time (a second at most), so tools installed since the
# last run, such as the board's for the tests, are found.
build: packages $(BUILD)/CMakeCache.txt
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_ASAN)/CMakeCache.txt: | packages
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVA_SANITIZE=ON $(CMAKE_FLAGS)

build-asan: packages $(BUILD_ASAN)/CMakeCache.txt
	@cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_ASAN) -j $(JOBS)

run: build
	./$(BUILD)/torva $(RUN_ARGS)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The whole suite, plain and under the sanitizers.
test: test-plain test-asan

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# Line and branch coverage of the suite per folder; HTML in build-coverage/coverage/.
BUILD_COV ?= build-coverage
.PHONY: coverage
coverage:
	COVERAGE_BUILD=$(BUILD_COV) JOBS=$(JOBS) scripts/coverage

# The demo site of demo/ in a firmware of its own (the built-in content stays
# in build/): make run-demo [RUN_ARGS=...]
BUILD_DEMO  ?= build-demo
.PHONY: run-demo
# Its build has no suite: the firmware's packages are enough.
run-demo: PACKAGE_GROUPS = firmware
run-demo: packages
	cmake -S . -B $(BUILD_DEMO) -G Ninja -DTORVA_CONTENT_DIR=$(CURDIR)/demo -DTORVA_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD_DEMO) -j $(JOBS) --target torva
	./$(BUILD_DEMO)/torva $(RUN_ARGS)

# The board image under qemu-system-arm, with user networking: BOARD=versatilepb
# in build-board/, BOARD=lm3s6965 in build-board-lm3s6965/.
.PHONY: build-board run-board
build-board: PACKAGE_GROUPS = board
build-board: packages
	scripts/board build --board $(BOARD)

run-board: build-board
	scripts/board run --board $(BOARD) $(RUN_ARGS)
