# make demo: install what is missing, build, run every program under demos/.
# make test: install, build with AddressSanitizer and UndefinedBehaviorSanitizer, run the tests.
# make bench: install, build the benchmarks optimised, run them.
JOBS ?= $(shell nproc)

.PHONY: deps demo test bench clean

deps:
	./scripts/install-deps

demo: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORV_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	./scripts/run-demos build/release/demos

test: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON -DDORV_DEMOS=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DDORV_TESTS=OFF -DDORV_BENCH=ON -DDORV_LIBRARY_IPO=ON
	cmake --build build/bench -j $(JOBS)
	for b in build/bench/bench/*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build
