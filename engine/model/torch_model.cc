#include "model/torch_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <torch/csrc/jit/runtime/jit_exception.h>
#include <torch/script.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "engine_status.h"
#include "model/archive_entry.h"
#include "model/attribute_writes.h"
#include "model/borrowed_inputs.h"
#include "model/dict_output_keys.h"
#include "model/model_variants.h"
#include "model/output_match.h"
#include "model/output_writer.h"
#include "model/signature_checks.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {

// variants[0] is plain until KeepOnlyServingVariant.
struct TorchModel::Module {
  std::vector<ModelVariant> variants;
};

namespace {

constexpr char kInterpreterErrorHeader[] =
    "The following operation failed in the TorchScript interpreter.";
constexpr char kBuiltinsPrefix[] = "builtins.";

std::string TrimmedEnd(std::string text) {
  text.erase(text.find_last_not_of("\n ") + 1);
  return text;
}

// What a user reads of a libtorch error: for an exception the model raised,
// its type (as Python names it: "ValueError") and its whole message, every
// line of it; for an operation that failed inside TorchScript, the text
// after the traceback ("RuntimeError: The size of tensor a (3) must
// match ..."), which libtorch writes after the last "<--- HERE" marker and
// the source lines around it; for any other error, its first line.
std::string ErrorSummary(const std::exception& error) {
  const auto* raised = dynamic_cast<const torch::jit::JITException*>(&error);
  if (raised != nullptr && raised->getOriginalMsg()) {
    std::string type = raised->getPythonClassName().value_or("");
    if (type.rfind(kBuiltinsPrefix, 0) == 0) {
      type.erase(0, sizeof(kBuiltinsPrefix) - 1);
    }
    // An assert's message carries its type already ("AssertionError: ").
    return (type.empty() ? "" : type + ": ") +
           TrimmedEnd(*raised->getOriginalMsg());
  }
  const auto* c10_error = dynamic_cast<const c10::Error*>(&error);
  const std::string text =
      c10_error ? c10_error->what_without_backtrace() : error.what();
  if (text.rfind(kInterpreterErrorHeader, 0) == 0) {
    const size_t here = text.rfind("<--- HERE");
    const size_t start =
        text.find("\nRuntimeError: ", here == std::string::npos ? 0 : here);
    return TrimmedEnd(start == std::string::npos ? text
                                                 : text.substr(start + 1));
  }
  return text.substr(0, text.find('\n'));
}

// libtorch's CPU allocator reports a failed allocation as an ordinary
// error, which the interpreter wraps like any other.
bool IsOutOfMemory(const std::string& summary) {
  return summary.find("can't allocate memory") != std::string::npos;
}

// Reads the schema of `script`'s forward into `forward`; FAILED when it has
// none, or one the engine cannot serve (forward_schema.h).
Status ReadForward(const std::string& file_name,
                   const torch::jit::Module& script, ForwardSchema* forward) {
  c10::optional<torch::jit::Method> found = script.find_method("forward");
  if (!found) {
    return Failure("cannot load model " + file_name +
                   ": it has no forward method");
  }
  std::string problem;
  if (!ReadForwardSchema(found->function().getSchema(), forward, &problem)) {
    return Failure("cannot load model " + file_name + ": " + problem);
  }
  forward->output_names = ReadDictOutputKeys(script);
  if (!forward->output_names.empty()) {
    forward->output_count = forward->output_names.size();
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

// `tensor` in channels-last memory order when `channels_last` asks for it
// and it is a 4-D float tensor; otherwise `tensor` itself.
at::Tensor Arranged(const at::Tensor& tensor, bool channels_last) {
  if (!channels_last || tensor.dim() != 4 || !tensor.is_floating_point()) {
    return tensor;
  }
  return tensor.contiguous(at::MemoryFormat::ChannelsLast);
}

// Runs `variant` on `tensors` and flattens what it returns into `outputs`;
// INVALID_INPUTS with libtorch's message when forward raises.
Status RunVariant(ModelVariant& variant, const std::vector<at::Tensor>& tensors,
                  std::vector<at::Tensor>* outputs) {
  std::vector<c10::IValue> arguments;
  arguments.reserve(tensors.size() + 1);
  for (const at::Tensor& tensor : tensors) {
    arguments.emplace_back(Arranged(tensor, variant.channels_last));
  }
  c10::IValue result;
  try {
    result = variant.forward(std::move(arguments));
  } catch (const std::exception& e) {
    return Status(INVALID_INPUTS, ErrorSummary(e));
  }
  return FlattenOutput(result, outputs);
}

// A fixed seed, so that a model's check is the same at every load.
constexpr uint64_t kCheckSeed = 20240611;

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

  torch::jit::Module script;
  try {
    // Tensors saved from another device are mapped onto the CPU. The
    // signature is not asked of libtorch, which would inflate it whole,
    // to whatever size its header claims, before it could be checked.
    script = torch::jit::load(file_name, torch::kCPU);
    script.eval();
  } catch (const std::bad_alloc&) {
    return Failure(failure + "out of memory while reading it");
  } catch (const std::exception& e) {
    return Failure(failure + "libtorch cannot read it as TorchScript (" +
                   ErrorSummary(e) + ")");
  }
  ForwardSchema forward;
  Status status = ReadForward(file_name, script, &forward);
  if (!status.ok()) return status;
  auto module = std::make_unique<Module>();
  module->variants.push_back(PlainVariant(std::move(script)));
  std::optional<ModelSignature> signature;
  std::optional<std::string> signature_text;
  std::string problem;
  if (!ReadArchiveEntry(file_name, kSignatureRecord, kMaxSignatureBytes,
                        &signature_text, &problem)) {
    return Failure(failure + "its signature (" + kSignatureFileName +
                   " in the archive) is refused: " + problem);
  }
  if (!signature_text || signature_text->empty()) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "model " << file_name << " has no signature; its forward is "
        << forward.text;
  } else {
    status = ReadSignature(file_name, *signature_text, forward, &signature);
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

size_t TorchModel::variant_count() const { return module_->variants.size(); }

const std::string& TorchModel::variant_name(size_t index) const {
  return module_->variants[index].name;
}

void TorchModel::AddOptimizedVariants(const std::vector<InputView>& inputs,
                                      std::string* skipped,
                                      std::vector<std::string>* failures) {
  const ModelVariant& plain = module_->variants[0];
  const std::optional<std::string> write = FindAttributeWrite(plain.script);
  if (write) {
    *skipped = "its " + *write;
    return;
  }
  bool four_d_float_input = false;
  for (const InputView& input : inputs) {
    four_d_float_input |=
        input.shape.size() == 4 && at::isFloatingType(input.type->scalar_type);
  }
  std::vector<ModelVariant> built =
      BuildOptimizedVariants(plain.script, four_d_float_input, failures);
  for (ModelVariant& variant : built) {
    module_->variants.push_back(std::move(variant));
  }
}

Status TorchModel::CheckVariant(size_t index,
                                const std::vector<InputView>& inputs,
                                double* largest_share) {
  try {
    c10::InferenceMode inference_mode;
    at::Generator generator = at::detail::createCPUGenerator(kCheckSeed);
    BorrowedInputs borrowed;
    std::vector<at::Tensor> tensors;
    for (const InputView& input : inputs) {
      at::Tensor tensor = borrowed.Tensor(input);
      tensors.push_back(
          tensor.is_floating_point()
              ? at::randn(tensor.sizes(), generator).to(tensor.scalar_type())
              : tensor.clone());
    }
    std::vector<at::Tensor> expected;
    Status status = RunVariant(module_->variants[0], tensors, &expected);
    if (!status.ok()) {
      return Status(
          INVALID_INPUTS,
          "the plain model failed on random inputs: " + status.message());
    }
    std::vector<at::Tensor> actual;
    status = RunVariant(module_->variants[index], tensors, &actual);
    if (!status.ok()) {
      return Status(FAILED,
                    "it failed where the plain model ran: " + status.message());
    }
    std::string difference;
    if (!OutputsMatch(expected, actual, kOutputTolerance, &difference,
                      largest_share)) {
      return Status(FAILED,
                    "its outputs differ from the plain model's: " + difference);
    }
    return Status();
  } catch (const std::bad_alloc&) {
    return Status(FAILED, "out of memory while checking it");
  } catch (const std::exception& e) {
    return Status(FAILED, "checking it failed: " + ErrorSummary(e));
  }
}

void TorchModel::KeepOnlyServingVariant() {
  std::vector<ModelVariant>& variants = module_->variants;
  ModelVariant serving = std::move(variants[serving_]);
  variants.clear();
  variants.push_back(std::move(serving));
  serving_ = 0;
}

Status TorchModel::Run(const std::vector<InputView>& inputs, ReplyBase& reply) {
  return Execute(inputs, &reply);
}

Status TorchModel::Rehearse(const std::vector<InputView>& inputs) {
  return Execute(inputs, nullptr);
}

Status TorchModel::Execute(const std::vector<InputView>& inputs,
                           ReplyBase* reply) {
  if (!unusable_reason_.empty()) {
    return Failure("model " + file_name_ +
                   " cannot run again: " + unusable_reason_);
  }
  BorrowedInputs borrowed;
  const Status status = RunForward(inputs, &borrowed, reply);
  // Whatever the call answered, the model may have kept an input, also
  // from a forward that raised after storing it.
  size_t kept = 0;
  const Status reclaimed = borrowed.Reclaim(&kept);
  if (!reclaimed.ok()) {
    unusable_reason_ = reclaimed.message();
    if (reply != nullptr) reply->clear();
    return reclaimed;
  }
  if (kept > 0 && !warned_of_kept_inputs_) {
    warned_of_kept_inputs_ = true;
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "model " << file_name_
        << " keeps a reference to an input after the call (in an "
           "attribute, for instance); such inputs are copied when the call "
           "ends, so that they outlive the request (logged once)";
  }
  return status;
}

Status TorchModel::RunForward(const std::vector<InputView>& inputs,
                              BorrowedInputs* borrowed, ReplyBase* reply) {
  try {
    // Inference mode skips autograd's bookkeeping on every tensor; outputs
    // are copied into the reply while it still holds.
    c10::InferenceMode inference_mode;
    // One more than the inputs: the method puts the module itself in front
    // of them, which then needs no new room.
    std::vector<c10::IValue> arguments;
    arguments.reserve(inputs.size() + 1);
    ModelVariant& variant = module_->variants[serving_];
    for (const InputView& input : inputs) {
      arguments.emplace_back(
          Arranged(borrowed->Tensor(input), variant.channels_last));
    }
    c10::IValue result;
    try {
      result = variant.forward(std::move(arguments));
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
    // The keys name the outputs, in the order FlattenOutput gives them.
    if (!forward_.output_names.empty()) {
      Status status =
          CheckDictOutputKeys(file_name_, result, forward_.output_names);
      if (!status.ok()) return status;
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
