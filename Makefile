# make run   installs missing Debian packages, builds optimised, lays out run/ and starts zelkhub there
# make release  the same optimised build, with the bench programs that the scripts of bench/ run
# make test  the same set-up, then builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# make werror  the optimised build of `make release` with every warning of the project's own code an
#            error, into build/werror: some warnings come only at -O2, which `make test` does not build;
#            CI runs it beside `make test`
# make fuzz  builds the libFuzzer targets with clang into build/fuzz; undefined behaviour stops a target
#            as a crash does, so the fuzzer keeps the input
# make tsan  builds with ThreadSanitizer and runs the tests marked for it
JOBS ?= $(shell nproc)
# The program folder of `make run` (the tests lay out others).
RUN_FOLDER ?= run
# The programs `make run` needs; the tests are built by `make test`.
PROGRAMS = zelkhub zelkrelay zelkarchive zelkfetch
# `make release` builds the bench programs beside them (bench_<name>, every one of bench/, and the
# transcoding driver of bench/relay_transcode.sh), so that the scripts of bench/ find what they run;
# `make run` builds the programs only.
BENCHES = bench/all relay_transcode
CMAKE_GENERATOR_FLAGS = -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Every build folder is built by Ninja: its check of a build with nothing to do takes a fraction of a
# second where that of make files took many on a busy machine.
GENERATOR = Ninja

.PHONY: deps run test fuzz tsan release werror asan clean

deps:
	@scripts/install-deps.sh

# Quiet (scripts/build-with-progress.sh): a line at each tenth of the build in place of a line per file,
# and no status messages of cmake; warnings and errors still show. The build folder is configured again
# only when these settings change (a build reconfigures itself when a CMakeLists.txt changes), so that a
# start with nothing to build is quick. `make run` builds with this same recipe rather than with a make
# of its own, which would check the packages a second time.
RELEASE_CONFIGURE = $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	$(CMAKE_GENERATOR_FLAGS)
define build_release
@echo "building $(1) into build/release ..."
@if [ "$$(cat build/release/configured-with 2>/dev/null)" != '$(RELEASE_CONFIGURE)' ]; then \
	scripts/configure-build.sh build/release $(RELEASE_CONFIGURE) --log-level=WARNING >/dev/null && \
	echo '$(RELEASE_CONFIGURE)' > build/release/configured-with; fi
@scripts/build-with-progress.sh build/release $(JOBS) $(1)
endef

release: deps
	$(call build_release,$(PROGRAMS) $(BENCHES))

# The release flags and targets in a folder of their own, so that a user's build/release keeps its
# configuration; ccache keeps CI's runs of it cheap.
werror: deps
	@scripts/configure-build.sh build/werror $(RELEASE_CONFIGURE) -DZELK_WERROR=ON --log-level=WARNING >/dev/null
	@echo "building $(PROGRAMS) $(BENCHES) into build/werror (a warning is an error) ..."
	@scripts/build-with-progress.sh build/werror $(JOBS) $(PROGRAMS) $(BENCHES)

# The folder and its ports are checked before the build, so that a second `make run` beside a running
# one says so at once instead of after building.
run: deps
	@scripts/check-run-folder.py $(RUN_FOLDER)
	$(call build_release,$(PROGRAMS))
	@scripts/make-run-folder.sh build/release $(RUN_FOLDER)
	@exec scripts/start-run-folder.sh $(RUN_FOLDER)

asan: deps
	scripts/configure-build.sh build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZELK_SANITIZE=ON $(CMAKE_GENERATOR_FLAGS)
	cmake --build build/asan -j$(JOBS)

test: asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j$(JOBS) --output-on-failure --timeout 300

fuzz: deps
	CXX=clang++ scripts/configure-build.sh build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZELK_FUZZ=ON \
		-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fno-sanitize-recover=undefined"
	cmake --build build/fuzz -j$(JOBS)
	@echo "fuzz targets: build/fuzz/fuzz/fuzz_* (run one with its corpus folder fuzz/corpus/<name>/)"

tsan: deps
	scripts/configure-build.sh build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZELK_TSAN=ON
	cmake --build build/tsan -j$(JOBS)
	cd build/tsan && ctest -j$(JOBS) --output-on-failure -L tsan

clean:
	rm -rf build
