# asio picks its thread, mutex, event, ... classes with the preprocessor, from what the including
# file has seen before asio's own headers (on MinGW with POSIX threads: posix_thread when
# <pthread.h> came first, win_thread otherwise). Two files of one program that choose differently
# compile two versions of the same inline functions (io_context's among them) and the linker keeps
# one of each: an ODR violation that closes handles the program never opened.
#
# korvalt_check_asio_choices() makes every executable's link first read the dependency files
# the compiler wrote beside each object (its own and those of the project's static libraries it
# links) and fail when two of them include different implementations of one asio class.
# It needs those .d files, which the Makefile generators keep (Ninja folds them into its log).

function(_korvalt_project_static_libraries target out)
    set(found "")
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries)
        foreach(library IN LISTS libraries)
            if(TARGET ${library})
                get_target_property(type ${library} TYPE)
                get_target_property(imported ${library} IMPORTED)
                if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
                    _korvalt_project_static_libraries(${library} nested)
                    list(APPEND found ${library} ${nested})
                endif()
            endif()
        endforeach()
    endif()
    list(REMOVE_DUPLICATES found)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_korvalt_executables directory out)
    set(found "")
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "EXECUTABLE")
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        _korvalt_executables(${subdirectory} nested)
        list(APPEND found ${nested})
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

function(korvalt_check_asio_choices)
    if(NOT CMAKE_GENERATOR MATCHES "Makefiles")
        message(STATUS "asio choice check: skipped (it reads the dependency files the Makefile generators keep)")
        return()
    endif()
    _korvalt_executables(${PROJECT_SOURCE_DIR} executables)
    foreach(executable IN LISTS executables)
        _korvalt_project_static_libraries(${executable} libraries)
        set(objects "$<TARGET_OBJECTS:${executable}>")
        foreach(library IN LISTS libraries)
            string(APPEND objects ";$<TARGET_OBJECTS:${library}>")
        endforeach()
        set(list_file ${CMAKE_BINARY_DIR}/asio-choices/${executable}.objects)
        file(GENERATE OUTPUT ${list_file} CONTENT "$<JOIN:${objects},\n>\n")
        # The check is the link's launcher: it runs the link only when the objects agree.
        set_property(TARGET ${executable} PROPERTY CXX_LINKER_LAUNCHER
            ${CMAKE_COMMAND} -DOBJECT_LIST=${list_file} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -P ${PROJECT_SOURCE_DIR}/tools/cmake/check_asio_choices.cmake --)
    endforeach()
endfunction()
