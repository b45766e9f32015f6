# Fails unless every file in SAMPLES appears in README, verbatim, as the code block that follows
# the comment naming it: <!-- docs/samples/NAME -->, then ```cpp.
file(READ "${README}" readme)
file(GLOB samples "${SAMPLES}/*.cpp")
foreach(sample ${samples})
  get_filename_component(name "${sample}" NAME)
  file(READ "${sample}" code)
  string(FIND "${readme}" "<!-- docs/samples/${name} -->\n```cpp\n${code}```\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md: the block after <!-- docs/samples/${name} --> is not "
      "docs/samples/${name} as it stands; copy the file into it")
  endif()
endforeach()
