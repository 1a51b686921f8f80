# Each target does its own set-up on a fresh Debian machine.
.PHONY: deps build test demo bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF
	ninja -C build/release ostrel-audio

test: deps
	bash scripts/test.sh

# Renders the demo show offline into build/demo-show.wav and prints the render's summary.
demo: build
	bash scripts/make-demo-media.sh build/demo-media
	build/release/ostrel-audio --offline-render examples/demo-show.json --out build/demo-show.wav \
	  --events build/demo-show.events.jsonl

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=ON
	ninja -C build/bench
	bash bench/run.sh build/bench

clean:
	rm -rf build
