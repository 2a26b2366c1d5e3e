# The two commands of the README: `make run` and `make test`.
BUILD       ?= build
BUILD_ASAN  ?= build-asan
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
RUN_ARGS    ?=

.PHONY: all build build-asan run test test-plain test-asan clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_ASAN)/CMakeCache.txt:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVA_SANITIZE=ON $(CMAKE_FLAGS)

build-asan: $(BUILD_ASAN)/CMakeCache.txt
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

# The board image under qemu-system-arm (versatilepb), with user networking.
.PHONY: build-board run-board
build-board:
	scripts/board build

run-board: build-board
	scripts/board run $(RUN_ARGS)
