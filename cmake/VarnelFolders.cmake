# varnel_folder_includes(<folder>)
# Gives the library of one folder its include rules. Headers are included as "folder/file.h";
# a library finds them only through include/<folder>/ in the build tree, which holds nothing
# but a link <folder> to the source folder, and which the library passes on to what links it
# (PUBLIC). A folder sees another folder's headers only by linking its library, so linking
# only the libraries below keeps every include pointing down: one across the dependency
# direction does not build. Tests, benchmarks and fuzz targets include from the source root
# instead and see everything.
function(varnel_folder_includes folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${folder} PUBLIC ${root})
endfunction()
