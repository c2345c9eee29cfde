# Names in any script, copied by both programs; the Windows program also
# built without its manifest, to show what the narrow code page does to
# such names.  Its cases skip when the path is empty.
set(KESTROW_WINDOWS_NOMANIFEST_EXE "" CACHE FILEPATH
    "kestrow_nomanifest.exe (the Windows program without its manifest) to test under Wine")

find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_test(NAME e2e_unicode_names
         COMMAND ${CMAKE_COMMAND} -E env
                 KESTROW_LINUX=$<TARGET_FILE:kestrow>
                 KESTROW_EXE=${KESTROW_WINDOWS_EXE}
                 KESTROW_EXE_NOMANIFEST=${KESTROW_WINDOWS_NOMANIFEST_EXE}
                 ${Python3_EXECUTABLE} -m unittest -v test_unicode_names
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(e2e_unicode_names PROPERTIES TIMEOUT 600 LABELS e2e)
