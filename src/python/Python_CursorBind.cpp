// The cursor's parameter binding: the values of execute, executemany and
// callproc collected by position or by name, each parameter's data type
// decided once from the values of every row and the input sizes, the values
// written into the command's parameters, and what a procedure call gives
// back.
#include "python/Python_Cursor.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "core/LxFunctions.h"
#include "core/MemData.h"
#include "pgvalues/PgObjects.h"
#include "platform/Variant.h"
#include "postgres/PgClasses.h"

namespace {

// Parameter directions (the command's): 2 output, 3 input/output, 4 the
// result of a function.
constexpr uint8_t pdOutput = 2;
constexpr uint8_t pdInputOutput = 3;
constexpr uint8_t pdResult = 4;

bool TakesValue(const TParamDesc* p) {
  const uint8_t t = p->GetParamType();
  return t != pdOutput && t != pdResult;
}

// The kind and size that setinputsizes gave each parameter that takes a
// value, in order.
void ApplyInputSizes(PyObject* inputSizes, TPythonParamInfoRec& info) {
  std::vector<TPythonParamInfo*> inputs;
  for (auto& p : info.Params)
    if (p.TakesValue) inputs.push_back(&p);
  const int32_t count = static_cast<int32_t>(inputs.size());
  TPythonSequence sizes(inputSizes);
  if (sizes.GetCount() != count) throw ELxUsageError(Format("incorrect number of inputsizes, expected %d", count));
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    PyObject* item = sizes.GetItem(i, name);
    TPythonParamInfo& p = *inputs[static_cast<size_t>(i)];
    if (item == Py_None) continue;
    if (PyLong_Check(item) && !PyBool_Check(item)) {
      int overflow = 0;
      const long long size = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (size == -1 && PyErr_Occurred()) throw EPythonError();
      p.Kind = ptUnicode;
      p.Size = overflow > 0 ? INT32_MAX : static_cast<int32_t>(std::clamp<long long>(size, 0, INT32_MAX));
    } else if (PyType_Check(item)) {
      p.Kind = PythonTypeOfType(reinterpret_cast<PyTypeObject*>(item));
    } else {
      throw ELxUsageError("invalid inputsize, must be an `int` or Type Object");
    }
  }
}

// A value of row for the parameter index: a reference of its own is taken
// before the value is classified, which may run its code. A value of
// another kind than setinputsizes asked for is converted to that kind.
void StoreValue(TPythonParamInfoRec& info, int32_t row, int32_t index, PyObject* item) {
  TPythonParamInfo& p = info.Params[static_cast<size_t>(index)];
  TPytonValueInfo& v = p.Values[static_cast<size_t>(row)];
  v.Value.Reset(PyNewRef(item));
  v.Kind = ParamKindOf(item);
  if (v.Kind == ptNone) return;
  if (p.Kind != ptUnknown && v.Kind != p.Kind) {
    PyObject* converted = ConvertPythonValue(v.Value.Get(), v.Kind, p.Kind);
    if (converted == nullptr)
      throw ELxDataError(Format("invalid param type: a %s value for a parameter of the type %s", KindName(v.Kind),
                                KindName(p.Kind)));
    v.Value.Reset(converted);
    v.Kind = ParamKindOf(converted);
  }
  v.Size = ParamSizeOf(v.Value.Get(), v.Kind);
  if (KindToDataType(v.Kind, v.Size) == dtUnknown)
    throw ELxUsageError(Format("unsupported value type: %s", Py_TYPE(v.Value.Get())->tp_name));
}

// Reads the values of one row from its sequence: a dict by name (keys that
// name no parameter are left alone), any other by position.
class TRowCollector {
 public:
  TRowCollector(TParamDescs& params, TPythonParamInfoRec& info, bool isMany)
      : FParams(params), FInfo(info), FIsMany(isMany) {
    for (int32_t i = 0; i < params.Count(); ++i) {
      const TParamDesc* p = params.GetItem(i);
      if (TakesValue(p)) FInputs.push_back(i);
      if (p->GetParamType() != pdResult) FArguments.push_back(i);
    }
  }

  // s: nullptr for no values at all.
  void Collect(int32_t row, TPythonSequence* s) {
    if (s != nullptr && s->GetKind() == ptDict) {
      for (int32_t index : FInputs) StoreValue(FInfo, row, index, ValueByName(s->GetObject(), row, index));
      return;
    }
    const Py_ssize_t given = s != nullptr ? s->GetCount() : 0;
    if (s == nullptr) {
      if (given != static_cast<Py_ssize_t>(FInputs.size())) throw CountError(row, given);
      return;
    }
    // By position: a value for each input, or for each argument of a
    // procedure (those in the places of its outputs are not sent).
    const std::vector<int32_t>* order = nullptr;
    if (given == static_cast<Py_ssize_t>(FInputs.size()))
      order = &FInputs;
    else if (given == static_cast<Py_ssize_t>(FArguments.size()))
      order = &FArguments;
    else
      throw CountError(row, given);
    std::string name;
    for (size_t k = 0; k < order->size(); ++k) {
      const int32_t index = (*order)[k];
      PyObject* item = s->GetKind() == ptNone ? Py_None : s->GetItem(static_cast<Py_ssize_t>(k), name);
      if (FInfo.Params[static_cast<size_t>(index)].TakesValue) StoreValue(FInfo, row, index, item);
    }
  }

 private:
  ELxUsageError CountError(int32_t row, Py_ssize_t given) const {
    std::string text =
        FArguments.size() == FInputs.size()
            ? Format("incorrect number of parameter values: %d expected, %d given", static_cast<int>(FInputs.size()),
                     static_cast<long long>(given))
            : Format("incorrect number of parameter values: %d expected (%d with the output parameters), %d given",
                     static_cast<int>(FInputs.size()), static_cast<int>(FArguments.size()),
                     static_cast<long long>(given));
    if (FIsMany) text += Format(" in parameter set %d", row + 1);
    return ELxUsageError(text);
  }

  // The dict's value for the parameter index (borrowed): the key of its
  // name, else a str key equal to it without regard to case.
  PyObject* ValueByName(PyObject* dict, int32_t row, int32_t index) {
    if (FNames.size() < static_cast<size_t>(FParams.Count())) FNames.resize(static_cast<size_t>(FParams.Count()));
    const std::string& name = FParams.GetItem(index)->GetName();
    TPyRef& key = FNames[static_cast<size_t>(index)];
    if (!key) key.Reset(PyCheck(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr)));
    if (PyObject* value = PyDict_GetItemWithError(dict, key.Get())) return value;
    if (PyErr_Occurred() != nullptr) throw EPythonError();
    Py_ssize_t at = 0;
    PyObject* k = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &at, &k, &value))
      if (PyUnicode_Check(k) && SameTextAscii(PyWireText(k, false, "A parameter name"), name)) return value;
    std::string text = Format("no value given for parameter `%s`", name);
    if (FIsMany) text += Format(" in parameter set %d", row + 1);
    throw ELxUsageError(text);
  }

  TParamDescs& FParams;
  TPythonParamInfoRec& FInfo;
  bool FIsMany;
  std::vector<int32_t> FInputs;     // the parameters that take a value
  std::vector<int32_t> FArguments;  // the inputs and outputs (all but a function's result)
  std::vector<TPyRef> FNames;       // the parameters' names as str, made on first use
};

void AllocateValues(TPythonParamInfoRec& info, int32_t rows) {
  for (auto& p : info.Params) {
    p.Values.clear();
    p.Values.resize(static_cast<size_t>(rows));
  }
}

bool IsAwareFormOf(TPythonType aware, TPythonType naive) {
  return (aware == ptTimeTZ && naive == ptTime) || (aware == ptDateTimeTZ && naive == ptDateTime);
}

// One type for the parameter across the rows: ints as wide as the widest
// needs, an int and a float or Decimal as the latter; other kinds never mix.
// The kind setinputsizes asked for holds (an aware value keeps its zone).
void DecideParamType(TPythonParamInfo& p, int32_t index) {
  TPythonType kind = ptUnknown;
  Py_ssize_t size = 0;
  for (const TPytonValueInfo& v : p.Values) {
    if (v.Kind == ptNone || v.Kind == ptUnknown || !v.Value) continue;
    if (kind == ptUnknown) {
      kind = v.Kind;
    } else if (kind != v.Kind) {
      const TPythonType wide = WidenKind(kind, v.Kind);
      if (wide == ptUnknown)
        throw ELxUsageError(Format("parameter %d has values of the types %s and %s", index + 1, KindName(kind),
                               KindName(v.Kind)));
      kind = wide;
    }
    size = std::max(size, v.Size);
  }
  if (p.Kind != ptUnknown && !IsAwareFormOf(kind, p.Kind)) kind = p.Kind;
  p.ValueType = KindToDataType(kind, size);
  p.DataType = KindToParamDataType(kind, size);
}

}  // namespace

void TPythonCursor::SetInputSizes(PyObject* sizes) { Py_XSETREF(FInputSizes, sizes ? PyNewRef(sizes) : nullptr); }

void TPythonCursor::Bind(PyObject* parameters, bool isMany, TPythonParamInfoRec& info) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  info.Params.clear();
  info.Params.resize(static_cast<size_t>(params.Count()));
  for (int32_t i = 0; i < params.Count(); ++i)
    info.Params[static_cast<size_t>(i)].TakesValue = TakesValue(params.GetItem(i));
  if (FInputSizes != nullptr) ApplyInputSizes(FInputSizes, info);
  TRowCollector collector(params, info, isMany);
  if (!isMany) {
    info.Executions = 1;
    AllocateValues(info, 1);
    // execute(sql) and execute(sql, None) bind no values.
    if (parameters == nullptr || parameters == Py_None) {
      collector.Collect(0, nullptr);
      return;
    }
    info.Sources.push_back(std::make_unique<TPythonSequence>(parameters));
    collector.Collect(0, info.Sources.back().get());
    return;
  }
  info.Sources.push_back(std::make_unique<TPythonSequence>(parameters));
  TPythonSequence& outer = *info.Sources.back();
  if (outer.GetCount() > INT32_MAX) throw Exception("too many parameter sets");
  info.Executions = static_cast<int32_t>(outer.GetCount());
  AllocateValues(info, std::max(info.Executions, 1));
  for (int32_t r = 0; r < info.Executions; ++r) {
    std::string name;
    PyObject* item = outer.GetItem(r, name);
    info.Sources.push_back(std::make_unique<TPythonSequence>(item));
    collector.Collect(r, info.Sources.back().get());
  }
}

void TPythonCursor::DecideParamTypes(TPythonParamInfoRec& info) {
  for (size_t i = 0; i < info.Params.size(); ++i)
    if (info.Params[i].TakesValue) DecideParamType(info.Params[i], static_cast<int32_t>(i));
}

void TPythonCursor::SetParamTypes(const TPythonParamInfoRec& info) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  for (int32_t i = 0; i < params.Count() && i < static_cast<int32_t>(info.Params.size()); ++i) {
    const TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
    if (!p.TakesValue) continue;
    TParamDesc* param = params.GetItem(i);
    param->SetDataType(p.DataType);
    param->SetSubDataType(0);
  }
}

void TPythonCursor::ApplyParams(const TPythonParamInfoRec& info, int32_t row) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  const int32_t first = row < 0 ? 0 : row;
  const int32_t last = row < 0 ? info.Executions - 1 : row;
  const int32_t arraySize = row < 0 ? std::max(info.Executions, 1) : 1;
  ReleaseHeldObjects();
  for (int32_t i = 0; i < params.Count() && i < static_cast<int32_t>(info.Params.size()); ++i) {
    const TPythonParamInfo& p = info.Params[static_cast<size_t>(i)];
    TParamDesc* param = params.GetItem(i);
    if (!p.TakesValue) {
      // An output keeps the type the routine gave it and goes as NULL.
      param->SetNull(true);
      continue;
    }
    param->SetDataType(p.DataType);
    param->SetSubDataType(0);
    if (param->GetArraySize() != arraySize) param->SetArraySize(arraySize);
    param->SetNull(true);
    for (int32_t r = first; r <= last; ++r)
      SetParamValue(*param, arraySize < 2 ? 0 : r - first, p.Values[static_cast<size_t>(r)], p.ValueType);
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

PyObject* TPythonCursor::ProcedureOutputs(const TPythonParamInfoRec& info) {
  TParamDescs& params = FRecordSet->GetCommand()->GetParams();
  if (params.Count() == 0) return PyNewRef(Py_None);
  // The outputs, the input/outputs and the result come back as the columns
  // of the call's first row, in the order of the parameters; that row stays
  // the first to fetch.
  TPyRef first;
  const bool rowsAreOutputs = CallRowsAreOutputs();
  if (rowsAreOutputs && HasRows() && FRecBuf != nullptr) {
    FRecordSet->SetToBegin();
    FRecordSet->GetNextRecord(FRecBuf);
    if (!FRecordSet->GetEOF()) first.Reset(BuildRow(FColumns, static_cast<uint8_t*>(FRecBuf), *FRecordSet));
    FRecordSet->SetToBegin();
  }
  const Py_ssize_t columns = first ? PyTuple_GET_SIZE(first.Get()) : 0;
  Py_ssize_t column = 0;
  TPyRef result(PyCheck(PyTuple_New(params.Count())));
  for (int32_t i = 0; i < params.Count(); ++i) {
    const TPythonParamInfo* p =
        i < static_cast<int32_t>(info.Params.size()) ? &info.Params[static_cast<size_t>(i)] : nullptr;
    PyObject* input =
        p && p->TakesValue && !p->Values.empty() && p->Values[0].Value ? p->Values[0].Value.Get() : Py_None;
    const uint8_t direction = params.GetItem(i)->GetParamType();
    TPyRef item(PyNewRef(input));
    if (direction == pdOutput || direction == pdInputOutput || direction == pdResult) {
      if (!rowsAreOutputs)
        item.Reset(CursorCallOutput(*params.GetItem(i)));
      else if (column < columns)
        item.Reset(PyNewRef(PyTuple_GET_ITEM(first.Get(), column++)));
      else if (direction != pdInputOutput)
        item.Reset(PyNewRef(Py_None));
    }
    PyTuple_SET_ITEM(result.Get(), i, item.Release());
  }
  return result.Release();
}

// ---- TPythonPostgreSQLCursor

namespace {
TPgSQLCommand* PgCommand(TLxRecordSet* rs) { return rs ? dynamic_cast<TPgSQLCommand*>(rs->GetCommand()) : nullptr; }
}  // namespace

bool TPythonPostgreSQLCursor::ParamTypesChanged() {
  TPgSQLCommand* command = PgCommand(GetRecordSet());
  return command && command->ParseTypesChanged();
}

bool TPythonPostgreSQLCursor::CallRowsAreOutputs() {
  TPgSQLCommand* command = PgCommand(GetRecordSet());
  return !command || command->IsOwnCursor();
}

PyObject* TPythonPostgreSQLCursor::CursorCallOutput(TParamDesc& param) {
  auto* cursor = dynamic_cast<TPgRefCursor*>(param.GetObject());
  if (cursor == nullptr) return PyNewRef(Py_None);
  const std::string& name = cursor->GetCursorName();
  return PyCheck(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
}
