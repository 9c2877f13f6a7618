# One INTERFACE target carries the flags every target of the project shares.
add_library(project_flags INTERFACE)
target_include_directories(project_flags INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(project_flags INTERFACE -Wall -Wextra
                                               $<$<BOOL:${FOMON_WERROR}>:-Werror>)

# Only what a binary marks for export leaves it; the module's version script
# then narrows its exports to the three entry points.
if(NOT WIN32)
  target_compile_options(project_flags INTERFACE -fvisibility=hidden -fvisibility-inlines-hidden)
endif()

if(FOMON_SANITIZE)
  target_compile_options(project_flags INTERFACE -fsanitize=${FOMON_SANITIZE}
                                                 -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=all)
  target_link_options(project_flags INTERFACE -fsanitize=${FOMON_SANITIZE})
endif()

# Fuzzing builds instrument all code for coverage; only the fuzz targets link
# the fuzzer's driver.
if(FOMON_FUZZ)
  target_compile_options(project_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  target_compile_definitions(project_flags INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX
                                                     _WIN32_WINNT=0x0601)
endif()

# Shared libraries must resolve every symbol at link time. Sanitizer builds
# leave their runtime symbols to the executable, so they go without it.
if(NOT WIN32 AND NOT FOMON_SANITIZE)
  target_link_options(project_flags INTERFACE -Wl,--no-undefined)
endif()
