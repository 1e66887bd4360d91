# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)

.PHONY: run test build setup bench screenshots clean

setup:
	scripts/setup.sh

build: setup
	cmake --build build -j $(JOBS)

run: build
	build/bin/tavorin

test: build
	scripts/setup-tests.sh
	scripts/run-tests.sh
	scripts/run-sanitized-tests.sh

bench: build
	cmake --build build --target benchmarks -j $(JOBS)
	scripts/run-benchmarks.sh

screenshots: build
	scripts/screenshots.sh screenshots

clean:
	rm -rf build build-sanitize
