# Windows resources of kestrow.exe: the application manifest, which makes
# UTF-8 the process's ANSI and OEM code page, and the version information
# taken from project(VERSION).
#
# Also builds kestrow_nomanifest.exe, for the tests only: the same program
# without the manifest, so it runs in the system's narrow code page and
# shows what names that code page lacks do to a copy.  It is not meant to
# be installed or shipped.

enable_language(RC)

set(KESTROW_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/platform/win/kestrow.manifest)
set(KESTROW_RESOURCE_FILE ${CMAKE_CURRENT_BINARY_DIR}/kestrow.rc)
configure_file(platform/win/kestrow.rc.in ${KESTROW_RESOURCE_FILE} @ONLY)
# The compiler does not see that the resource embeds the manifest.
set_source_files_properties(${KESTROW_RESOURCE_FILE} PROPERTIES OBJECT_DEPENDS ${KESTROW_MANIFEST_FILE})

target_sources(kestrow PRIVATE ${KESTROW_RESOURCE_FILE})

add_executable(kestrow_nomanifest cli/main.cpp ${KESTROW_RESOURCE_FILE})
target_link_libraries(kestrow_nomanifest PRIVATE kestrow_cli kestrow_engine kestrow_platform)
target_compile_definitions(kestrow_nomanifest PRIVATE $<$<COMPILE_LANGUAGE:RC>:KESTROW_WITHOUT_MANIFEST>)
