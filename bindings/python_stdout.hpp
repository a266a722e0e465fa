#pragma once
// Text that the library writes to std::cout, delivered to Python's sys.stdout,
// so that Jupyter and contextlib.redirect_stdout see it.
//
// The text is collected while the library call runs and written once it has
// returned: the call may hold the tree lock, and sys.stdout can be any Python
// object, whose write might call back into the same tree.

#include <pybind11/pybind11.h>

#include <iostream>
#include <sstream>
#include <string>

namespace dravik_bindings {

namespace py = pybind11;

// Runs `call` with std::cout collected, then writes the text to sys.stdout and
// flushes it. Returns what `call` returns.
template <class Call>
auto with_python_stdout(Call&& call) {
  struct restore {
    std::streambuf* old;
    ~restore() {
      std::cout.rdbuf(old);
      std::cout.clear();
    }
  };
  std::ostringstream text;
  decltype(call()) result = [&] {
    restore guard{std::cout.rdbuf(text.rdbuf())};
    return call();
  }();
  const std::string bytes = text.str();
  if (!bytes.empty()) {
    py::object out = py::module_::import("sys").attr("stdout");
    // Without a sys.stdout (pythonw, a closed console) the text goes where it used to.
    if (out.is_none()) {
      std::cout << bytes << std::flush;
    } else {
      out.attr("write")(py::str(bytes));
      out.attr("flush")();
    }
  }
  return result;
}

}  // namespace dravik_bindings
