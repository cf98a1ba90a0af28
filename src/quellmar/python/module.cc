// The module: its definition, its execution (the attributes in order, with __all__) and the
// module function find_chunk_boundary. This is the one translation unit that imports NumPy's C
// API.
#include "quellmar/python/py.h"

#include <string>

#include "quellmar/core/quote.h"
#include "quellmar/core/salience_mode.h"
#include "quellmar/engine/chunk_boundary.h"
#include "quellmar/python/call_frame.h"
#include "quellmar/python/checkpoint_type.h"
#include "quellmar/python/engine_type.h"
#include "quellmar/python/read_result.h"
#include "quellmar/retrieval/key_view.h"

namespace quellmar::python {

namespace {

// Holds the three arguments that FIND_CHUNK_BOUNDARY binds by name to these members before
// find_chunk_boundary runs.
struct FindChunkBoundaryArgs {
  std::string text;
  uint64_t max_pos = 0;
  std::string strategy;
};
constexpr auto FIND_CHUNK_BOUNDARY =
    signature(nullptr, "find_chunk_boundary", required("text", &FindChunkBoundaryArgs::text),
              required("max_pos", &FindChunkBoundaryArgs::max_pos),
              required("strategy", &FindChunkBoundaryArgs::strategy));

PyObject* find_chunk_boundary(FindChunkBoundaryArgs& args) {
  // An unrecognised strategy string gives an empty optional, and that becomes a ValueError naming
  // the three accepted strategies rather than falling back to a default.
  std::optional<BoundaryStrategy> strategy = parse_boundary_strategy(args.strategy);
  if (!strategy) {
    std::string text = "unknown boundary strategy " + quote_for_message(args.strategy) +
                       "; expected one of \"whitespace\", \"sentence\", \"paragraph\"";
    PyErr_SetString(PyExc_ValueError, text.c_str());
    // Returning nullptr with an exception set is how CPython reports a failed call.
    return nullptr;
  }
  // The qualified name reaches the engine's function, not this wrapper of the same name; to_py
  // turns the resulting position into a Python object.
  return to_py(quellmar::find_chunk_boundary(args.text, args.max_pos, *strategy));
}

PyMethodDef* find_chunk_boundary_def() {
  // The definition is static because every function object made from it keeps its address, so it
  // must outlive them all.
  static PyMethodDef def = function<FIND_CHUNK_BOUNDARY, find_chunk_boundary>(
      "Find a byte position `<= max_pos` to split `text` at, preferring the\n"
      "strategy's natural break.\n\n"
      "`strategy` is \"whitespace\" (the last whitespace), \"sentence\" (the end of the\n"
      "last sentence, else the last whitespace) or \"paragraph\" (the last blank line,\n"
      "else a sentence end); the engine's chunk-boundary rules give the precise\n"
      "semantics. The position never splits a UTF-8 character.");
  return &def;
}

// Appends `name` to __all__ (made when missing), then sets the attribute. Takes over `value`.
int add_attribute(PyObject* module, const char* name, PyObject* value) {
  // The reference is taken before anything else, so it is released on every early return; a null
  // value, left by a failed constructor with its exception set, comes back as -1.
  PyRef owned(value);
  if (!owned) return -1;
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  // PyDict_GetItemString sets no exception, so null here just means __all__ is not there yet.
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef list(PyList_New(0));
    // The dict keeps its own reference to the new list, so `all` stays valid after `list` releases
    // its reference at the end of this block.
    if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return -1;
    all = list.get();
  }
  // If something else is already stored under __all__, nothing is added and the import fails with
  // this TypeError.
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
    return -1;
  }
  PyRef name_obj(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all, name_obj.get()) < 0) return -1;
  return PyObject_SetAttr(module, name_obj.get(), owned.get());
}

PyObject* new_type_ref(PyTypeObject* type) {
  // A null type from a failed setup passes through, and add_attribute then fails with that setup's
  // exception; otherwise the module attribute gets its own reference.
  return type != nullptr ? Py_NewRef(reinterpret_cast<PyObject*>(type)) : nullptr;
}

// NumPy's C API table, shared by every translation unit of the module.
int import_numpy() {
  // On failure import_array1 returns -1 from this function with an exception set; it must run
  // before any NumPy C API use.
  import_array1(-1);
  return 0;
}

int exec_module(PyObject* module) {
  if (import_numpy() < 0) return -1;
  if (panic_exception_type() == nullptr) return -1;
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The || chain stops at the first failure, so attributes and their __all__ entries exist only up
  // to the failing one, in this order.
  if (add_attribute(module, "__version__", PyUnicode_FromString(QM_VERSION)) < 0 ||
      add_attribute(module, "Engine", new_type_ref(setup_engine_type(module))) < 0 ||
      add_attribute(module, "ReadResult", new_type_ref(setup_read_result_type(module))) < 0 ||
      add_attribute(module, "CheckpointRepository",
                    new_type_ref(setup_checkpoint_repository_type(module))) < 0 ||
      add_attribute(module, "ENCODING_HEADER_SIZE",
                    to_py(static_cast<uint64_t>(ENCODING_HEADER_SIZE))) < 0 ||
      add_attribute(module, "ENCODING_SENTINEL", to_py(-1e9)) < 0 ||
      add_attribute(module, "ENCODING_N_TOKENS_IDX",
                    to_py(static_cast<uint64_t>(ENCODING_N_TOKENS_IDX))) < 0 ||
      add_attribute(module, "ENCODING_DIM_IDX", to_py(static_cast<uint64_t>(ENCODING_DIM_IDX))) <
          0 ||
      add_attribute(module, "SALIENCE_SCALE", to_py(SALIENCE_SCALE)) < 0 ||
      add_attribute(module, "SALIENCE_CAP", to_py(SALIENCE_CAP)) < 0 ||
      add_attribute(module, "find_chunk_boundary",
                    PyCFunction_NewEx(find_chunk_boundary_def(), nullptr, module_name.get())) < 0) {
    return -1;
  }
  return 0;
}

// The first failure ends the execution with its exception, so the import fails.
int native_module_exec(PyObject* module) {
  // C++ exceptions must not unwind through the interpreter's C frames, so any that escapes
  // exec_module is turned into a Python exception here.
  try {
    return exec_module(module);
  } catch (...) {
    if (interpreter_ended_this_thread()) throw;  // py.h
    raise_current_exception();
    return -1;
  }
}

// The exec slot runs native_module_exec on each module made from MODULE_DEF; the {0, nullptr}
// entry ends the slot array.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&native_module_exec)},
    {0, nullptr},
};

// m_size 0 means no per-module state, and the method table is null because find_chunk_boundary is
// added as an attribute during exec.
PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "`Quellmar` \xe2\x80\x94 LLM-native database kernel for persistent KV cache memory.",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quellmar::python

// PyModuleDef_Init returns the definition, not a module, so the interpreter builds the module and
// then runs the exec slot; the function name must match "_native".
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quellmar::python::MODULE_DEF); }
