// The cursor's parameter binding: the values of execute, executemany and
// callproc collected by position or by name, each parameter's data type
// decided from its values and the input sizes, and the values written into
// the command's parameters.
#include "python/Python_Cursor.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "platform/Variant.h"

namespace {

// The kind and size that setinputsizes gave each parameter.
void ApplyInputSizes(PyObject* inputSizes, TPythonParamInfoRec& info) {
  const int32_t count = static_cast<int32_t>(info.Params.size());
  TPythonSequence sizes(inputSizes);
  if (sizes.GetCount() != count) throw Exception(Format("incorrect number of inputsizes, expected %d", count));
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    PyObject* item = sizes.GetItem(i, name);
    TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
    if (item == Py_None) continue;
    if (PyLong_Check(item) && !PyBool_Check(item)) {
      p.Kind = ptUnicode;
      p.Size = static_cast<int32_t>(std::min<long long>(PyLong_AsLongLong(item), INT32_MAX));
    } else if (PyType_Check(item)) {
      p.Kind = PythonTypeOfType(reinterpret_cast<PyTypeObject*>(item));
    } else {
      throw Exception("invalid inputsize, must be an `int` or Type Object");
    }
  }
}

// A value of row for the parameter index: a reference of its own is taken
// before the value is classified, which may run its code.
void StoreValue(TPythonParamInfoRec& info, int32_t row, int32_t index, PyObject* item) {
  TPytonValueInfo& v = info.Params[static_cast<size_t>(index)].Values[static_cast<size_t>(row)];
  v.Value.Reset(PyNewRef(item));
  v.Kind = ParamKindOf(item);
  v.Size = ParamSizeOf(item, v.Kind);
}

// Reads the values of one row from its sequence: a dict by name, any other
// by position.
class TRowCollector {
 public:
  TRowCollector(TParamDescs& params, TPythonParamInfoRec& info) : FParams(params), FInfo(info) {}

  void Collect(int32_t row, TPythonSequence& s) {
    const int32_t count = FParams.Count();
    if (s.GetCount() != count) throw Exception("incorrect number of parameter values");
    if (s.GetKind() != ptDict) {
      std::string name;
      for (int32_t i = 0; i < count; ++i) StoreValue(FInfo, row, i, s.GetItem(i, name));
      return;
    }
    // The dict's pairs first, each with references of its own: classifying a
    // value may run code that changes the dict.
    std::vector<std::pair<TPyRef, TPyRef>> pairs;
    pairs.reserve(static_cast<size_t>(count));
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (static_cast<int32_t>(pairs.size()) < count && PyDict_Next(s.GetObject(), &at, &key, &item))
      pairs.emplace_back(TPyRef(PyNewRef(key)), TPyRef(PyNewRef(item)));
    if (FKeys.size() != static_cast<size_t>(count)) FKeys.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < pairs.size(); ++i)
      StoreValue(FInfo, row, ParamIndexOf(i, pairs[i].first), pairs[i].second.Get());
  }

 private:
  // The parameter a key names. The keys of the last dict at each position
  // are kept with the parameters they name: the dicts of an executemany
  // mostly repeat one set of key objects, which then need no second lookup.
  int32_t ParamIndexOf(size_t position, const TPyRef& key) {
    auto& known = FKeys[position];
    if (known.first.Get() != key.Get()) {
      const std::string name = PyWireText(key.Get(), false, "A parameter name");
      const int32_t index = FParams.FindParamIndex(name);
      if (index < 0) throw Exception(Format("parameter `%s` not found", name));
      known.first.Reset(PyNewRef(key.Get()));
      known.second = index;
    }
    return known.second;
  }

  TParamDescs& FParams;
  TPythonParamInfoRec& FInfo;
  std::vector<std::pair<TPyRef, int32_t>> FKeys;
};

void AllocateValues(TPythonParamInfoRec& info, int32_t rows) {
  for (auto& p : info.Params) {
    p.Values.clear();
    p.Values.resize(static_cast<size_t>(rows));
  }
}

}  // namespace

void TPythonCursor::SetInputSizes(PyObject* sizes) { Py_XSETREF(FInputSizes, sizes ? PyNewRef(sizes) : nullptr); }

void TPythonCursor::Bind(PyObject* parameters, bool isMany, TPythonParamInfoRec& info) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  info.Params.clear();
  info.Params.resize(static_cast<size_t>(params.Count()));
  if (FInputSizes != nullptr) ApplyInputSizes(FInputSizes, info);
  TRowCollector collector(params, info);
  info.Sources.push_back(std::make_unique<TPythonSequence>(parameters));
  TPythonSequence& outer = *info.Sources.back();
  if (!isMany) {
    info.Executions = 1;
    AllocateValues(info, 1);
    collector.Collect(0, outer);
    return;
  }
  if (outer.GetCount() > INT32_MAX) throw Exception("too many parameter sets");
  info.Executions = static_cast<int32_t>(outer.GetCount());
  AllocateValues(info, std::max(info.Executions, 1));
  for (int32_t r = 0; r < info.Executions; ++r) {
    std::string name;
    PyObject* item = outer.GetItem(r, name);
    info.Sources.push_back(std::make_unique<TPythonSequence>(item));
    collector.Collect(r, *info.Sources.back());
  }
}

void TPythonCursor::ApplyParams(const TPythonParamInfoRec& info, int32_t row) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  const int32_t first = row < 0 ? 0 : row;
  const int32_t last = row < 0 ? info.Executions - 1 : row;
  const int32_t arraySize = row < 0 ? std::max(info.Executions, 1) : 1;
  ReleaseHeldObjects();
  for (int32_t i = 0; i < params.Count(); ++i) {
    const TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
    TPythonType kind = p.Kind;
    Py_ssize_t size = kind != ptUnknown && p.Size >= 1 ? p.Size : 0;
    const bool fromSizes = kind != ptUnknown;
    for (int32_t r = first; r <= last && r < static_cast<int32_t>(p.Values.size()); ++r) {
      const TPytonValueInfo& v = p.Values[static_cast<size_t>(r)];
      if (v.Kind == ptNone || v.Kind == ptUnknown) {
        if (kind == ptUnknown && v.Kind == ptNone) kind = ptNone;
      } else if (kind == ptUnknown || kind == ptNone) {
        kind = v.Kind;
      } else if (!fromSizes && kind != v.Kind) {
        const TPythonType wide = WidenKind(kind, v.Kind);
        if (wide == ptUnknown)
          throw Exception(Format("parameter %d has values of the types %s and %s", i + 1, KindName(kind),
                                 KindName(v.Kind)));
        kind = wide;
      }
      size = std::max(size, v.Size);
    }
    uint16_t dataType = KindToDataType(kind, size);
    if (kind == ptNone || kind == ptUnknown) dataType = dtString;
    TParamDesc* param = params.GetItem(i);
    param->SetDataType(dataType);
    param->SetSubDataType(0);
    if (param->GetArraySize() != arraySize) param->SetArraySize(arraySize);
    param->SetNull(true);
    for (int32_t r = first; r <= last; ++r)
      SetParamValue(*param, arraySize < 2 ? 0 : r - first, p.Values[static_cast<size_t>(r)], dataType);
  }
}

void TPythonCursor::SetParamValue(TParamDesc& param, int32_t index, const TPytonValueInfo& v, uint16_t dataType) {
  if (v.Kind == ptNone || !v.Value) {
    param.SetItemNull(index, true);
    return;
  }
  Variant out;
  PythonToParamValue(v, dataType, FHeldObjects, out);
  if (param.GetArraySize() > 1 && param.IsObjectDataType() && out.VType() == varByRef) {
    // A blob row of a parameter owns a reference of its own (the parameter
    // releases it when it is cleared or freed); the cursor keeps its own
    // until the execution ends.
    param.SetItemObject(index, VariantToSharedObject(out));
  } else if (param.GetArraySize() > 1) {
    param.SetItemValue(index, out);
  } else {
    param.SetValue(out);
  }
}

void TPythonCursor::ReleaseHeldObjects() {
  for (TSharedObject* o : FHeldObjects) o->Release();
  FHeldObjects.clear();
}
