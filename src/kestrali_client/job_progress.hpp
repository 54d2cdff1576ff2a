// The job-progress event (exactly one of eight members, every field always written, absent
// values as null), the UpdateJobProgress variables and its reply. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrali_client/graphql.hpp"
#include "kestrali_client/open_enum.hpp"

namespace kestrali_client {

// The entries of names follow the enumerators of Kind: CHECKPOINT has value 4 and names[4] is its
// text. Other comes last and has no entry, so a new kind goes before Other and at the same place
// in names, with the array size raised.
struct JobArtifactKindTag {
  enum class Kind { EVALUATION, CUSTOM, DATASET, MODEL, CHECKPOINT, Other };
  static constexpr std::array<std::string_view, 5> names{"EVALUATION", "CUSTOM", "DATASET", "MODEL",
                                                         "CHECKPOINT"};
};
using JobArtifactKind = OpenEnum<JobArtifactKindTag>;

// Same layout as JobArtifactKindTag: names runs parallel to Kind, and Other stays last without a
// text.
struct ArtifactProcessingModeTag {
  enum class Kind { ON_REGISTRATION, ON_COMPLETION, Other };
  static constexpr std::array<std::string_view, 2> names{"ON_REGISTRATION", "ON_COMPLETION"};
};
using ArtifactProcessingModeInput = OpenEnum<ArtifactProcessingModeTag>;

// Only parent may be absent. An unset stage_key or stage_id still goes out, as "" and 0, so the
// caller has to fill both.
struct StageDefinitionInput {
  std::string stage_key;
  std::int64_t stage_id = 0;
  std::optional<std::string> parent;
};

// Each member is optional, so an unknown count (null) stays distinct from a count of 0, and no
// checkpoint list (null) from an empty one ([]).
struct TrainStageInfoInput {
  std::optional<std::string> monitoring_link;
  std::optional<std::int64_t> total_num_samples;
  std::optional<std::int64_t> processed_num_samples;
  std::optional<std::vector<std::string>> checkpoints;
};

struct EvalStageInfoInput {
  std::optional<std::string> monitoring_link;
  std::optional<std::int64_t> total_num_samples;
  std::optional<std::int64_t> processed_num_samples;
};

// The type does not tie the two members together: either, both or neither may be set. With only
// train set, eval is written as null.
struct JobStageInfoInput {
  std::optional<TrainStageInfoInput> train;
  std::optional<EvalStageInfoInput> eval;
};

namespace job_event {

struct RegisterStages {
  std::vector<StageDefinitionInput> stages;
};
// info is not optional, so an update without details still carries an object,
// {"train":null,"eval":null}.
struct UpdateProgress {
  std::string stage_key;
  JobStageInfoInput info;
};
struct ReportError {
  std::string error;
};
struct RegisterArtifact {
  Id artifact_id;
  std::string name;
  JobArtifactKind kind;
  // An empty optional and a held JSON null both come out as null, so the receiver cannot tell them
  // apart.
  std::optional<wire::Json> metadata;
  std::optional<std::string> session_id;
  std::optional<ArtifactProcessingModeInput> processing_mode;
};
struct ReportCheckpoint {
  Id artifact_id;
  std::int64_t step = 0;
  // F64 rather than double picks the codec in graphql.hpp: 50 is written as 50.0, and NaN or
  // infinity as null.
  F64 completion_percentage;
  // A default boost::json value is null; this initializer makes an untouched field go out as {}
  // instead.
  wire::Json model_checkpoint_names = boost::json::object();
  std::optional<wire::Json> user_data;
  std::optional<std::string> stage_name;
};
// Carries no data of its own: the choice of this alternative is the message. Left at its default,
// the body is {"placeholder":null}. Complete and Heartbeat have the same shape.
struct MarkRunning {
  std::optional<bool> placeholder;
};
struct Complete {
  std::optional<bool> placeholder;
};
struct Heartbeat {
  std::optional<bool> placeholder;
};

}  // namespace job_event

// The order of the alternatives is part of the wire contract, since the descriptor below names
// them by position. The inherited constructors let an event be built from one of the alternatives.
struct JobProgressEventInput
    : wire::Enum<job_event::RegisterStages, job_event::UpdateProgress, job_event::ReportError,
                 job_event::RegisterArtifact, job_event::ReportCheckpoint, job_event::MarkRunning,
                 job_event::Complete, job_event::Heartbeat> {
  using Enum::Enum;
};

namespace update_job_progress {

// Becomes the "variables" object of the request through write_body; job_id is written as UUID text
// by the codec of Id.
struct Variables {
  Id job_id;
  JobProgressEventInput event;
};

struct UpdateJobProgressUpdateJobProgress {
  // Starts as false, so a reply object that was never filled in does not read as a success.
  bool success = false;
  std::optional<std::string> message;
};

// The shape of "data" in the answer. The member is not optional; an answer without data is
// expressed one level up, by the empty optional in GraphQlResponse.
struct ResponseData {
  UpdateJobProgressUpdateJobProgress update_job_progress;
};

}  // namespace update_job_progress

// Ties together what the templates in graphql.hpp need and is used as a type argument, not as an
// object: write_body<UpdateJobProgress> takes Variables, document() and kOperationName, and
// read_envelope<UpdateJobProgress> takes ResponseData.
struct UpdateJobProgress {
  using Variables = update_job_progress::Variables;
  using ResponseData = update_job_progress::ResponseData;
  static constexpr std::string_view kOperationName = "UpdateJobProgress";
  // A function rather than a constexpr member, because the header only declares the document; its
  // value is defined in graphql.cpp and is no constant expression here.
  static std::string_view document() { return documents::kUpdateJobProgress; }
};

// ---- descriptors

constexpr auto wire_describe(wire::tag<StageDefinitionInput>) {
  using T = StageDefinitionInput;
  // The quoted names are what appears in the JSON, and the member pointers tie them to the C++
  // fields. Renaming a member leaves the wire alone; changing a string changes the request.
  return wire::record<T>("StageDefinitionInput", "kestrali_client",
                         wire::field("stageKey", &T::stage_key),
                         wire::field("stageId", &T::stage_id), wire::field("parent", &T::parent));
}
constexpr auto wire_describe(wire::tag<TrainStageInfoInput>) {
  using T = TrainStageInfoInput;
  return wire::record<T>("TrainStageInfoInput", "kestrali_client",
                         wire::field("monitoringLink", &T::monitoring_link),
                         wire::field("totalNumSamples", &T::total_num_samples),
                         wire::field("processedNumSamples", &T::processed_num_samples),
                         wire::field("checkpoints", &T::checkpoints));
}
constexpr auto wire_describe(wire::tag<EvalStageInfoInput>) {
  using T = EvalStageInfoInput;
  return wire::record<T>("EvalStageInfoInput", "kestrali_client",
                         wire::field("monitoringLink", &T::monitoring_link),
                         wire::field("totalNumSamples", &T::total_num_samples),
                         wire::field("processedNumSamples", &T::processed_num_samples));
}
constexpr auto wire_describe(wire::tag<JobStageInfoInput>) {
  using T = JobStageInfoInput;
  return wire::record<T>("JobStageInfoInput", "kestrali_client", wire::field("train", &T::train),
                         wire::field("eval", &T::eval));
}

namespace job_event {
// These overloads stand in job_event, beside their types, so that argument-dependent lookup on
// wire::tag<T> finds them from templates in wire that were declared earlier.
constexpr auto wire_describe(wire::tag<RegisterStages>) {
  return wire::record<RegisterStages>("RegisterStages", "kestrali_client",
                                      wire::field("stages", &RegisterStages::stages));
}
constexpr auto wire_describe(wire::tag<UpdateProgress>) {
  return wire::record<UpdateProgress>("UpdateProgress", "kestrali_client",
                                      wire::field("stageKey", &UpdateProgress::stage_key),
                                      wire::field("info", &UpdateProgress::info));
}
constexpr auto wire_describe(wire::tag<ReportError>) {
  return wire::record<ReportError>("ReportError", "kestrali_client",
                                   wire::field("error", &ReportError::error));
}
constexpr auto wire_describe(wire::tag<RegisterArtifact>) {
  using T = RegisterArtifact;
  return wire::record<T>("RegisterArtifact", "kestrali_client",
                         wire::field("artifactId", &T::artifact_id), wire::field("name", &T::name),
                         wire::field("kind", &T::kind), wire::field("metadata", &T::metadata),
                         wire::field("sessionId", &T::session_id),
                         wire::field("processingMode", &T::processing_mode));
}
constexpr auto wire_describe(wire::tag<ReportCheckpoint>) {
  using T = ReportCheckpoint;
  return wire::record<T>(
      "ReportCheckpoint", "kestrali_client", wire::field("artifactId", &T::artifact_id),
      wire::field("step", &T::step), wire::field("completionPercentage", &T::completion_percentage),
      wire::field("modelCheckpointNames", &T::model_checkpoint_names),
      wire::field("userData", &T::user_data), wire::field("stageName", &T::stage_name));
}
constexpr auto wire_describe(wire::tag<MarkRunning>) {
  return wire::record<MarkRunning>("MarkRunning", "kestrali_client",
                                   wire::field("placeholder", &MarkRunning::placeholder));
}
constexpr auto wire_describe(wire::tag<Complete>) {
  return wire::record<Complete>("Complete", "kestrali_client",
                                wire::field("placeholder", &Complete::placeholder));
}
constexpr auto wire_describe(wire::tag<Heartbeat>) {
  return wire::record<Heartbeat>("Heartbeat", "kestrali_client",
                                 wire::field("placeholder", &Heartbeat::placeholder));
}
}  // namespace job_event

// fields_variant receives a name but no type, so the first name belongs to the first alternative
// of JobProgressEventInput, and so on for all eight. Swapping "markRunning" and "complete" would
// still compile, as their structs look alike, but would send the wrong event. Add or move an entry
// in both lists together.
constexpr auto wire_describe(wire::tag<JobProgressEventInput>) {
  return wire::enumeration<JobProgressEventInput>(
      "JobProgressEventInput", "kestrali_client", wire::fields_variant("registerStages"),
      wire::fields_variant("updateProgress"), wire::fields_variant("reportError"),
      wire::fields_variant("registerArtifact"), wire::fields_variant("reportCheckpoint"),
      wire::fields_variant("markRunning"), wire::fields_variant("complete"),
      wire::fields_variant("heartbeat"));
}

namespace update_job_progress {
constexpr auto wire_describe(wire::tag<Variables>) {
  // "jobId" and "event" must match $jobId and $event in kUpdateJobProgress, or the server misses a
  // required variable.
  return wire::record<Variables>("Variables", "kestrali_client",
                                 wire::field("jobId", &Variables::job_id),
                                 wire::field("event", &Variables::event));
}
constexpr auto wire_describe(wire::tag<UpdateJobProgressUpdateJobProgress>) {
  using T = UpdateJobProgressUpdateJobProgress;
  // Both names are selected in the document; a field added here must be added to that selection
  // too, since GraphQL returns only what is asked for.
  return wire::record<T>("UpdateJobProgressUpdateJobProgress", "kestrali_client",
                         wire::field("success", &T::success), wire::field("message", &T::message));
}
constexpr auto wire_describe(wire::tag<ResponseData>) {
  // The key is the root field of the mutation, since the document gives it no alias.
  return wire::record<ResponseData>(
      "ResponseData", "kestrali_client",
      wire::field("updateJobProgress", &ResponseData::update_job_progress));
}
}  // namespace update_job_progress

}  // namespace kestrali_client
