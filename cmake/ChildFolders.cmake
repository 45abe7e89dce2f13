# add_child_folders(): adds every first-level folder of the current source
# folder that has a CMakeLists.txt, so that a new area needs no edit of its
# parent. Deeper folders are added by their own parent.
function(add_child_folders)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
