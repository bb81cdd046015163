# Compiler flags and the helpers every folder uses to declare its library, its tests and its fuzz targets.

add_compile_options(-Wall -Wextra -Wshadow)
# A warning in the project's own code fails the build (CI, `make werror`); the libraries it uses are
# imported targets, whose headers are system headers and warn nowhere. Off by default, so that a user's
# build with a newer compiler than ours, which may find new warnings, still completes.
option(ZELK_WERROR "Treat warnings in the project's own code as errors" OFF)
if(ZELK_WERROR AND NOT ZELK_FUZZ)
    add_compile_options(-Werror)
endif()

if(ZELK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # Each test case runs in a process of its own: a position-dependent executable starts without the
    # loader relocating hundreds of thousands of pointers first, a fifth of a sanitized start-up.
    add_link_options(-no-pie)
endif()
if(ZELK_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(ZELK_FRAME_POINTERS)
    add_compile_options(-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer)
endif()
if(ZELK_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# zelk_library(<name> DEPS <libs...>): one static library per source folder, named zelk_<name> (a
# sub-folder such as server/config names itself server_config), built from every .cpp file of the folder;
# the project root is the include root ("netlib/IoBuffer.h").
#
# Folders are added in the layer order of ZELK_FOLDERS, so a project library that is not defined yet
# lies above this one: linking it is refused here. Each library's folder and project DEPS are recorded
# for the include check (scripts/check-layers.sh), which holds every #include to the same rule.
function(zelk_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
    set(project_deps "")
    foreach(dep IN LISTS ARG_DEPS)
        if(dep MATCHES "^zelk_")
            if(NOT TARGET ${dep})
                message(FATAL_ERROR "zelk_${name} links ${dep}, which is not below it in ZELK_FOLDERS")
            endif()
            list(APPEND project_deps ${dep})
        endif()
    endforeach()
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    list(JOIN project_deps " " deps_text)
    set_property(GLOBAL APPEND PROPERTY ZELK_LAYER_LINES "${folder} zelk_${name} ${deps_text}")
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    foreach(excluded IN LISTS ARG_EXCLUDE)
        list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
    endforeach()
    if(sources)
        add_library(zelk_${name} STATIC ${sources})
        target_include_directories(zelk_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
        target_link_libraries(zelk_${name} PUBLIC ${ARG_DEPS})
    else()
        # A folder whose code has not been written yet still gives its name to the layers above it.
        add_library(zelk_${name} INTERFACE)
        target_include_directories(zelk_${name} INTERFACE "${PROJECT_SOURCE_DIR}")
        target_link_libraries(zelk_${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# zelk_discover_tests(<program> [PROPERTIES ...]): each GoogleTest case of the program a CTest case, listed
# when ctest starts. Listing runs the sanitized program once; on a loaded machine that can take longer
# than CMake's default limit of 5 s, which would end the whole run before its first test.
function(zelk_discover_tests program)
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${ARGN})
endfunction()

# zelk_tests(<folder-name> DEPS <libs...>): one GoogleTest program per test folder, each test a CTest case.
function(zelk_tests name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    if(NOT sources)
        return()
    endif()
    add_executable(test_${name} ${sources})
    target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} zelk_testsupport GTest::gmock GTest::gtest_main)
    # The built programs are found through the environment's ZELK_BUILD_DIR, so that a test can also
    # be pointed at another build by hand.
    zelk_discover_tests(test_${name}
        PROPERTIES ENVIRONMENT "ZELK_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# zelk_zero_delay_tests(<program> <gtest filter> [PROPERTIES ...]): the program's cases that the filter
# selects, run a second time as "zero-delay/<case>" (label zero-delay) with deferred deletion at zero
# (ZELK_TEST_DELETE_AT_ONCE: LazyDeleteObjectManager::Delay::kZero in the test and in every program it
# starts), so that an object another thread still uses after its end without holding a reference is
# freed memory under the sanitizers. The end-to-end and concurrency cases of the paths where sessions,
# connections and streams end; not every case twice.
function(zelk_zero_delay_tests program filter)
    cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
    zelk_discover_tests(${program} TEST_PREFIX "zero-delay/" TEST_FILTER "${filter}" TEST_LIST ${program}_ZERO_DELAY_TESTS
        PROPERTIES LABELS zero-delay ENVIRONMENT "ZELK_BUILD_DIR=${PROJECT_BINARY_DIR}"
                   ENVIRONMENT_MODIFICATION "ZELK_TEST_DELETE_AT_ONCE=set:1" ${ARG_PROPERTIES})
endfunction()

# zelk_fuzz_target(<name> <source> DEPS <libs...>): a libFuzzer program under `make fuzz`; in the other
# builds the same entry point runs over the seed corpus fuzz/corpus/<name>/ as a CTest case.
function(zelk_fuzz_target name source)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    if(ZELK_FUZZ)
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    else()
        target_sources(fuzz_${name} PRIVATE "${PROJECT_SOURCE_DIR}/fuzz/CorpusReplayMain.cpp")
        add_test(NAME fuzz_corpus_${name}
                 COMMAND fuzz_${name} "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
    endif()
endfunction()
