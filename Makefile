# Each target does its own set-up on a fresh Debian machine.
.PHONY: deps build test demo bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
	ninja -C build/release ostrel-audio

test: deps
	bash scripts/test.sh

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON
	ninja -C build/bench
	bash bench/run.sh build/bench

clean:
	rm -rf build
