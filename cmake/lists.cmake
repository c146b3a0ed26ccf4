# lantern_check_listed(PATTERN WHERE LISTED...): sources are listed, never
# globbed; a file of this folder matching PATTERN that LISTED does not name
# would silently never be built or run, so it stops the configure step.
function(lantern_check_listed pattern where)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  foreach(file ${found})
    if(NOT file IN_LIST ARGN)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "${folder}/${file} is not in ${where}")
    endif()
  endforeach()
endfunction()
