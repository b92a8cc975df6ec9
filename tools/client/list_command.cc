/*
 * Lists a server's gRPC services and describes chosen ones through the reflection protocol.
 * RunList opens one ReflectionSession, asks for the service names, and for each service to
 * describe lets FetchFilesFor gather the descriptor files into a shared database. Only after the
 * stream is closed does a DescriptorPool build linked descriptors from that database. CollectTypes
 * then walks from a service's methods to the types they use, and the text and JSON printers both
 * work from its result, so they show the same types in the same order.
 */
#include "tools/client/list_command.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/descriptor_database.h"
#include "reflection.grpc.pb.h"
#include "tools/client/exit_codes.h"
#include "tools/common/channel.h"
#include "tools/common/json_output.h"
#include "tools/common/status_code_name.h"

namespace quarvel {
namespace tools {
namespace {

namespace reflection = grpc::reflection::v1alpha;
namespace pb = google::protobuf;

// One reflection stream, used as a sequence of request/answer pairs.
class ReflectionSession {
 public:
  explicit ReflectionSession(const CallOptions& call)
      : stub_(reflection::ServerReflection::NewStub(CreateChannel(call.address, call.tls))) {
    // Must come before the stream is opened, because a call takes its deadline from the context
    // when it starts. The one deadline covers the whole session, not each Ask.
    ApplyDeadline(call, context_);
    stream_ = stub_->ServerReflectionInfo(&context_);
  }
  // A session left early cancels its stream rather than leave it open.
  ~ReflectionSession() {
    if (finished_) return;
    // Cancelling first lets Finish return without waiting for the server to end the stream. Early
    // returns in RunList rely on this destructor for their cleanup.
    context_.TryCancel();
    Finish();
  }
  ReflectionSession(const ReflectionSession&) = delete;
  ReflectionSession& operator=(const ReflectionSession&) = delete;

  // Strictly one write and one read, so answers pair up with requests without any matching. A
  // failed Write or Read means the stream is over, and its reason comes only from Finish. An
  // error_response is different: it answers this one request, the stream stays open, and its code
  // and message are turned into a Status.
  grpc::Status Ask(const reflection::ServerReflectionRequest& request,
                   reflection::ServerReflectionResponse& response) {
    if (!stream_->Write(request) || !stream_->Read(&response)) return Finish();
    if (response.has_error_response()) {
      return grpc::Status(
          static_cast<grpc::StatusCode>(response.error_response().error_code()),
          response.error_response().error_message());
    }
    return grpc::Status::OK;
  }

  // Closes the stream; the status says why an Ask failed, if one did.
  grpc::Status Finish() {
    // gRPC allows Finish once per stream, so the first result is kept and handed out again. This
    // lets Ask, RunList and the destructor each call it without knowing whether another has.
    if (finished_) return final_status_;
    finished_ = true;
    // Tells the server that no more requests will come, so that it can end its side; Finish waits
    // for that end.
    stream_->WritesDone();
    final_status_ = stream_->Finish();
    return final_status_;
  }

 private:
  // Declaration order matters: the stream is created from the stub and uses the context, and
  // members are destroyed in reverse order, so stream_ goes before both.
  std::unique_ptr<reflection::ServerReflection::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<reflection::ServerReflectionRequest,
                                           reflection::ServerReflectionResponse>>
      stream_;
  bool finished_ = false;
  grpc::Status final_status_;
};

// Adds the files in a reflection answer to the database; returns the names
// of the files they import.
std::vector<std::string> AddFiles(const reflection::ServerReflectionResponse& response,
                                  pb::SimpleDescriptorDatabase& database,
                                  std::set<std::string>& known_files) {
  std::vector<std::string> imports;
  for (const std::string& bytes :
       response.file_descriptor_response().file_descriptor_proto()) {
    pb::FileDescriptorProto file;
    // The insert is part of the test: a file that parses is marked as known here, and one already
    // known is skipped with its imports. Servers may send the same file in several answers, and
    // the database would refuse a second copy.
    if (!file.ParseFromString(bytes) || !known_files.insert(file.name()).second) continue;
    for (const std::string& dependency : file.dependency()) imports.push_back(dependency);
    // The database stores its own copy, so the local message may go out of scope.
    database.Add(file);
  }
  return imports;
}

// Fetches the file that defines symbol and, transitively, what it imports.
grpc::Status FetchFilesFor(const std::string& symbol, ReflectionSession& session,
                           pb::SimpleDescriptorDatabase& database,
                           std::set<std::string>& known_files) {
  reflection::ServerReflectionRequest request;
  reflection::ServerReflectionResponse response;
  request.set_file_containing_symbol(symbol);
  grpc::Status status = session.Ask(request, response);
  if (!status.ok()) return status;
  // Breadth-first over imports. The set of known files is shared by all services RunList
  // describes, so an import fetched for one is not asked for again for the next.
  std::deque<std::string> pending;
  for (std::string& file : AddFiles(response, database, known_files)) {
    pending.push_back(std::move(file));
  }
  while (!pending.empty()) {
    const std::string file = pending.front();
    pending.pop_front();
    // Tested when a name is taken out, not when it is queued, because it may be queued twice
    // before it is fetched: if b and c both import d, the second d is dropped here.
    if (known_files.count(file) > 0) continue;
    // The request kinds form a oneof, so setting this one clears the symbol set above and the same
    // request object can be reused.
    request.set_file_by_filename(file);
    status = session.Ask(request, response);
    if (!status.ok()) return status;
    for (std::string& more : AddFiles(response, database, known_files)) {
      pending.push_back(std::move(more));
    }
  }
  return grpc::Status::OK;
}

std::string FieldTypeName(const pb::FieldDescriptor& field) {
  // Has to come first: protobuf represents a map as a repeated field of a generated entry message,
  // which would otherwise be shown by its entry type. The recursion goes one level deep, since a
  // map's key or value cannot itself be a map. A result looks like map<string, int64>.
  if (field.is_map()) {
    return absl::StrCat("map<", FieldTypeName(*field.message_type()->map_key()), ", ",
                        FieldTypeName(*field.message_type()->map_value()), ">");
  }
  if (field.message_type() != nullptr) return field.message_type()->full_name();
  if (field.enum_type() != nullptr) return field.enum_type()->full_name();
  return field.type_name();
}

std::string FieldLabel(const pb::FieldDescriptor& field) {
  // A map field also counts as repeated, so without this test it would print as "repeated
  // map<...>".
  if (field.is_map()) return "";
  if (field.is_repeated()) return "repeated ";
  if (field.has_optional_keyword()) return "optional ";
  return "";
}

// The messages and enums a service's methods use, transitively, in the order
// first met.
struct ServiceTypes {
  std::vector<const pb::Descriptor*> messages;
  std::vector<const pb::EnumDescriptor*> enums;
};

ServiceTypes CollectTypes(const pb::ServiceDescriptor& service) {
  ServiceTypes types;
  // Holds messages and enums alike, compared by address. That works because one pool built all the
  // descriptors, so each type has a single address.
  std::set<const void*> seen;
  std::deque<const pb::Descriptor*> pending;
  auto visit_message = [&](const pb::Descriptor* message) {
    // Marked as seen when queued, not when processed, so a message that contains itself, directly
    // or through others, is queued once and the walk ends.
    if (seen.insert(message).second) pending.push_back(message);
  };
  for (int m = 0; m < service.method_count(); ++m) {
    visit_message(service.method(m)->input_type());
    visit_message(service.method(m)->output_type());
  }
  while (!pending.empty()) {
    const pb::Descriptor* message = pending.front();
    pending.pop_front();
    if (message->options().map_entry()) continue;  // shown as map<K, V>
    types.messages.push_back(message);
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor* field = message->field(f);
      if (field->message_type() != nullptr) {
        if (field->is_map()) {
          // Only the value type is followed, because a map key cannot be a message or an enum.
          // Going to the value directly keeps the generated entry message out of the result.
          const pb::FieldDescriptor* value = field->message_type()->map_value();
          if (value->message_type() != nullptr) visit_message(value->message_type());
          if (value->enum_type() != nullptr && seen.insert(value->enum_type()).second) {
            types.enums.push_back(value->enum_type());
          }
        } else {
          visit_message(field->message_type());
        }
      }
      // Reached for each field, but enum_type() is null for maps and messages, so this adds the
      // enums of plain and repeated fields.
      if (field->enum_type() != nullptr && seen.insert(field->enum_type()).second) {
        types.enums.push_back(field->enum_type());
      }
    }
  }
  return types;
}

// Gives, for a method M that streams its requests, M(stream pkg.A) returns (pkg.B).
std::string MethodSignature(const pb::MethodDescriptor& method) {
  return absl::StrCat(method.name(), "(", method.client_streaming() ? "stream " : "",
                      method.input_type()->full_name(), ") returns (",
                      method.server_streaming() ? "stream " : "",
                      method.output_type()->full_name(), ")");
}

void PrintServiceText(const pb::ServiceDescriptor& service) {
  std::cout << "\nservice " << service.full_name() << " (" << service.file()->name()
            << ")\n";
  for (int m = 0; m < service.method_count(); ++m) {
    std::cout << "  rpc " << MethodSignature(*service.method(m)) << "\n";
  }
  const ServiceTypes types = CollectTypes(service);
  for (const pb::Descriptor* message : types.messages) {
    std::cout << "\nmessage " << message->full_name() << "\n";
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor& field = *message->field(f);
      std::cout << "  " << FieldLabel(field) << FieldTypeName(field) << " "
                << field.name() << " = " << field.number() << "\n";
    }
  }
  for (const pb::EnumDescriptor* enumeration : types.enums) {
    std::cout << "\nenum " << enumeration->full_name() << "\n";
    for (int v = 0; v < enumeration->value_count(); ++v) {
      std::cout << "  " << enumeration->value(v)->name() << " = "
                << enumeration->value(v)->number() << "\n";
    }
  }
}

Json ServiceJson(const pb::ServiceDescriptor& service) {
  Json methods = Json::array();
  for (int m = 0; m < service.method_count(); ++m) {
    const pb::MethodDescriptor& method = *service.method(m);
    methods.push_back({{"name", method.name()},
                       {"input_type", method.input_type()->full_name()},
                       {"output_type", method.output_type()->full_name()},
                       {"client_streaming", method.client_streaming()},
                       {"server_streaming", method.server_streaming()}});
  }
  const ServiceTypes types = CollectTypes(service);
  Json messages = Json::array();
  for (const pb::Descriptor* message : types.messages) {
    Json fields = Json::array();
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor& field = *message->field(f);
      // A map reports repeated as false, in line with FieldLabel, since its type text already says
      // map<...>.
      fields.push_back({{"name", field.name()},
                        {"number", field.number()},
                        {"type", FieldTypeName(field)},
                        {"repeated", field.is_repeated() && !field.is_map()}});
    }
    messages.push_back(
        {{"name", message->full_name()}, {"fields", std::move(fields)}});
  }
  Json enums = Json::array();
  for (const pb::EnumDescriptor* enumeration : types.enums) {
    // Keyed by name rather than by number, because an enum with aliases may give one number to
    // several names.
    Json values = Json::object();
    for (int v = 0; v < enumeration->value_count(); ++v) {
      values[enumeration->value(v)->name()] = enumeration->value(v)->number();
    }
    enums.push_back(
        {{"name", enumeration->full_name()}, {"values", std::move(values)}});
  }
  return {{"name", service.full_name()},
          {"file", service.file()->name()},
          {"methods", std::move(methods)},
          {"messages", std::move(messages)},
          {"enums", std::move(enums)}};
}

}  // namespace

int RunList(const CallOptions& call, const std::vector<std::string>& services) {
  ReflectionSession session(call);
  reflection::ServerReflectionRequest request;
  reflection::ServerReflectionResponse response;
  // Setting this field selects the listing among the request kinds.
  request.set_list_services("*");
  grpc::Status status = session.Ask(request, response);
  if (!status.ok()) return ReportRpcError(call, status);
  std::vector<std::string> offered;
  for (const auto& service : response.list_services_response().service()) {
    offered.push_back(service.name());
  }
  // Sorted so that the output and the error text below do not depend on the server's order.
  std::sort(offered.begin(), offered.end());

  std::vector<std::string> to_describe = services;
  if (to_describe.empty()) to_describe.push_back(kServingServiceName);
  pb::SimpleDescriptorDatabase database;
  std::set<std::string> known_files;
  for (const std::string& name : to_describe) {
    // Checked against the listing first, so a mistyped name is answered with the names on offer
    // instead of a bare reflection error.
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
      return ReportError(call, kExitRpcError,
                         absl::StrCat("the server does not offer ", name,
                                      "; it offers ",
                                      absl::StrJoin(offered, ", ")));
    }
    status = FetchFilesFor(name, session, database, known_files);
    // A server may list a service whose descriptor its reflection lacks
    // (gRPC's built-in health service is one): it offers the service but
    // cannot describe it.
    if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
      return ReportError(
          call, kExitRpcError,
          absl::StrCat("the server offers ", name,
                       " but does not describe it: its reflection has no "
                       "descriptor for that service (",
                       StatusCodeName(status.error_code()), ": ",
                       status.error_message(), ")"));
    }
    if (!status.ok()) return ReportRpcError(call, status);
  }
  // All the data is in the database by now, so the stream is closed before anything is printed; an
  // error in its final status still fails the command.
  status = session.Finish();
  if (!status.ok()) return ReportRpcError(call, status);

  // The pool reads files from the database on demand and keeps a pointer to it, so the database is
  // declared first and outlives it. The pool owns the descriptors, so the pointers in `described`
  // are valid only while it exists.
  pb::DescriptorPool pool(&database);
  std::vector<const pb::ServiceDescriptor*> described;
  for (const std::string& name : to_describe) {
    const pb::ServiceDescriptor* service = pool.FindServiceByName(name);
    // Null when the file or one of its imports is absent from the database or does not link, for
    // example after AddFiles skipped bytes it could not parse.
    if (service == nullptr) {
      return ReportError(call, kExitRpcError,
                         absl::StrCat("the server's reflection data for ", name,
                                      " is incomplete: its descriptor does "
                                      "not build"));
    }
    described.push_back(service);
  }

  // Everything was looked up before this point, so a failure leaves stdout empty instead of half a
  // listing.
  if (call.json) {
    Json described_json = Json::array();
    for (const pb::ServiceDescriptor* service : described) {
      described_json.push_back(ServiceJson(*service));
    }
    PrintJsonLine(std::cout, Json{{"services", offered},
                                  {"described", std::move(described_json)}});
    return kExitOk;
  }
  std::cout << "services:\n";
  for (const std::string& name : offered) std::cout << "  " << name << "\n";
  for (const pb::ServiceDescriptor* service : described) PrintServiceText(*service);
  return kExitOk;
}

}  // namespace tools
}  // namespace quarvel
