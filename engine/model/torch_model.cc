#include "model/torch_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <torch/script.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "engine_status.h"
#include "model/output_writer.h"
#include "model/signature_checks.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {

struct TorchModel::Module {
  torch::jit::Module script;
};

namespace {

constexpr char kInterpreterErrorHeader[] =
    "The following operation failed in the TorchScript interpreter.";

// libtorch's messages run over many lines. An error raised inside a
// TorchScript function starts with a fixed header and a traceback and ends
// with the error itself ("RuntimeError: The size of tensor a (3) must
// match ..."); other errors start with what went wrong.
std::string ErrorSummary(const std::exception& error) {
  const auto* c10_error = dynamic_cast<const c10::Error*>(&error);
  const std::string text =
      c10_error ? c10_error->what_without_backtrace() : error.what();
  if (text.rfind(kInterpreterErrorHeader, 0) == 0) {
    const size_t end = text.find_last_not_of("\n ");
    const size_t newline = text.rfind('\n', end);
    const size_t start = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(start, end + 1 - start);
  }
  return text.substr(0, text.find('\n'));
}

// libtorch's CPU allocator reports a failed allocation as an ordinary
// error, which the interpreter wraps like any other.
bool IsOutOfMemory(const std::string& summary) {
  return summary.find("can't allocate memory") != std::string::npos;
}

// Reads `script`'s forward; FAILED when it has none, or one the engine
// cannot serve (forward_schema.h).
Status ReadForward(const std::string& file_name,
                   const torch::jit::Module& script, ForwardSchema* forward) {
  const c10::optional<torch::jit::Method> method =
      script.find_method("forward");
  if (!method) {
    return Failure("cannot load model " + file_name +
                   ": it has no forward method");
  }
  std::string problem;
  if (!ReadForwardSchema(method->function().getSchema(), forward, &problem)) {
    return Failure("cannot load model " + file_name + ": " + problem);
  }
  return Status();
}

// "images: QV_UINT8 [-1, -1, -1, 3], ..." for the log.
std::string SpecsText(const std::vector<TensorSpec>& specs) {
  std::string text;
  for (const TensorSpec& spec : specs) {
    text += (text.empty() ? "" : ", ") + spec.name + ": " + SpecText(spec);
  }
  return text;
}

// Reads the signature `text` of a model whose forward is `forward`; FAILED
// when it cannot be read or does not fit forward.
Status ReadSignature(const std::string& file_name, const std::string& text,
                     const ForwardSchema& forward,
                     std::optional<ModelSignature>* signature) {
  const std::string failure = "cannot load model " + file_name +
                              ": its signature (" + kSignatureFileName +
                              " in the archive) ";
  ModelSignature parsed;
  std::string problem;
  if (!ParseSignature(text, &parsed, &problem)) {
    return Failure(failure + "is refused: " + problem);
  }
  const size_t input_count = forward.input_names.size();
  if (parsed.inputs.size() != input_count) {
    std::string names;
    for (const std::string& name : forward.input_names) {
      names += (names.empty() ? "" : ", ") + name;
    }
    return Failure(failure + "lists " + std::to_string(parsed.inputs.size()) +
                   " inputs, but forward takes " + std::to_string(input_count) +
                   (input_count > 0 ? " (" + names + ")" : ""));
  }
  if (forward.output_count && *forward.output_count != parsed.outputs.size()) {
    return Failure(failure + "lists " + std::to_string(parsed.outputs.size()) +
                   " outputs, but forward returns " +
                   std::to_string(*forward.output_count) + " tensors (" +
                   forward.text + ")");
  }
  signature->emplace(std::move(parsed));
  return Status();
}

// A view of the input's bytes, or a copy of them when they are not aligned
// to the element size (libtorch's kernels may assume they are).
at::Tensor InputTensor(const InputView& view) {
  const at::TensorOptions options =
      at::TensorOptions().dtype(view.type->scalar_type);
  const bool aligned =
      reinterpret_cast<uintptr_t>(view.data) % view.type->size == 0;
  if (view.data != nullptr && aligned) {
    // The model only reads the request's bytes (see Run).
    return torch::from_blob(const_cast<void*>(view.data), view.shape, options);
  }
  at::Tensor copy = at::empty(view.shape, options);
  if (view.byte_count > 0) {
    std::memcpy(copy.data_ptr(), view.data, view.byte_count);
  }
  return copy;
}

// Appends the tensors of `value` to `outputs` depth first.
Status FlattenOutput(const c10::IValue& value,
                     std::vector<at::Tensor>* outputs) {
  if (value.isTensor()) {
    outputs->push_back(value.toTensor());
    return Status();
  }
  if (value.isTuple()) {
    for (const c10::IValue& element : value.toTupleRef().elements()) {
      Status status = FlattenOutput(element, outputs);
      if (!status.ok()) return status;
    }
    return Status();
  }
  if (value.isList()) {
    for (const c10::IValue& element : value.toListRef()) {
      Status status = FlattenOutput(element, outputs);
      if (!status.ok()) return status;
    }
    return Status();
  }
  if (value.isGenericDict()) {
    // c10::Dict keeps insertion order.
    for (const auto& entry : value.toGenericDict()) {
      Status status = FlattenOutput(entry.value(), outputs);
      if (!status.ok()) return status;
    }
    return Status();
  }
  return Failure("output " + std::to_string(outputs->size()) +
                 " of the model is " + value.tagKind() +
                 ", expected a tensor, or a tuple, list or dict of tensors");
}

}  // namespace

TorchModel::TorchModel(std::string file_name, std::unique_ptr<Module> module,
                       ForwardSchema forward,
                       std::optional<ModelSignature> signature)
    : file_name_(std::move(file_name)),
      module_(std::move(module)),
      forward_(std::move(forward)),
      signature_(std::move(signature)) {}

TorchModel::~TorchModel() = default;

Status TorchModel::Load(const std::string& file_name,
                        std::shared_ptr<TorchModel>* model) {
  const std::string failure = "cannot load model " + file_name + ": ";
  // Checked here because libtorch's own messages for these cases lose the
  // reason ("open file failed because of errno 2 on fopen: , ...").
  struct stat info;
  if (stat(file_name.c_str(), &info) != 0) {
    return Failure(failure + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return Failure(failure + "not a regular file");
  }
  const int fd = open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure(failure + std::strerror(errno));
  close(fd);

  auto module = std::make_unique<Module>();
  torch::jit::ExtraFilesMap extra_files{{kSignatureFileName, ""}};
  try {
    // Tensors saved from another device are mapped onto the CPU.
    module->script = torch::jit::load(file_name, torch::kCPU, extra_files);
    module->script.eval();
  } catch (const std::bad_alloc&) {
    return Failure(failure + "out of memory while reading it");
  } catch (const std::exception& e) {
    return Failure(failure + "libtorch cannot read it as TorchScript (" +
                   ErrorSummary(e) + ")");
  }
  ForwardSchema forward;
  Status status = ReadForward(file_name, module->script, &forward);
  if (!status.ok()) return status;
  std::optional<ModelSignature> signature;
  const std::string& signature_text = extra_files[kSignatureFileName];
  if (signature_text.empty()) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "model " << file_name << " has no signature; its forward is "
        << forward.text;
  } else {
    status = ReadSignature(file_name, signature_text, forward, &signature);
    if (!status.ok()) return status;
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "model " << file_name << " is signed: inputs "
        << SpecsText(signature->inputs) << "; outputs "
        << SpecsText(signature->outputs);
  }
  model->reset(new TorchModel(file_name, std::move(module), std::move(forward),
                              std::move(signature)));
  return Status();
}

Status TorchModel::Run(const std::vector<InputView>& inputs, ReplyBase& reply) {
  return Execute(inputs, &reply);
}

Status TorchModel::Rehearse(const std::vector<InputView>& inputs) {
  return Execute(inputs, nullptr);
}

Status TorchModel::Execute(const std::vector<InputView>& inputs,
                           ReplyBase* reply) {
  try {
    // Inference mode skips autograd's bookkeeping on every tensor; outputs
    // are copied into the reply while it still holds.
    c10::InferenceMode inference_mode;
    std::vector<c10::IValue> arguments;
    arguments.reserve(inputs.size());
    for (const InputView& input : inputs) {
      arguments.emplace_back(InputTensor(input));
    }
    c10::IValue result;
    try {
      result = module_->script.forward(std::move(arguments));
    } catch (const std::bad_alloc&) {
      return Failure("model " + file_name_ + " ran out of memory");
    } catch (const std::exception& e) {
      const std::string summary = ErrorSummary(e);
      if (IsOutOfMemory(summary)) {
        return Failure("model " + file_name_ +
                       " ran out of memory: " + summary);
      }
      return InputRefusal("the model failed on these inputs: " + summary);
    }
    std::vector<at::Tensor> outputs;
    Status status = FlattenOutput(result, &outputs);
    if (!status.ok()) return status;
    if (signature_) {
      status =
          CheckOutputCount(file_name_, signature_->outputs, outputs.size());
      for (size_t i = 0; i < outputs.size() && status.ok(); ++i) {
        status =
            CheckOutput(file_name_, i, signature_->outputs[i],
                        outputs[i].scalar_type(), outputs[i].sizes().vec());
      }
      if (!status.ok()) return status;
    }
    return reply != nullptr ? WriteOutputs(outputs, *reply) : Status();
  } catch (const std::bad_alloc&) {
    if (reply != nullptr) reply->clear();
    return Failure("out of memory while running model " + file_name_);
  } catch (const std::exception& e) {
    if (reply != nullptr) reply->clear();
    return Failure("model " + file_name_ +
                   " failed outside its forward: " + ErrorSummary(e));
  }
}

}  // namespace inference
}  // namespace quarvel
