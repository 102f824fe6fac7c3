/*
 * Fills a protobuf message through reflection, so that a test can cover a schema without naming
 * its fields. It walks the fields of the descriptor, picks a value by C++ type and calls itself
 * for sub-messages. Numbers and strings derive from the seed and the field number, which makes
 * them repeatable and lets a mix-up between two fields show in a comparison.
 */
#pragma once
// Test support: records with every field set, for tests that walk a schema.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

namespace testing_model {

// Gives every field of the message (recursively) a value that is not its
// zero value, two elements per list, so that a round trip exercises each
// field of the schema.
inline void Populate(google::protobuf::Message* msg, int depth, int seed) {
  const google::protobuf::Descriptor* d = msg->GetDescriptor();
  const google::protobuf::Reflection* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // With seed 1, field number 3 gets 103, and as a list 103 and 104.
    int n = seed * 100 + f->number();
    int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      int v = n + k;
      switch (f->cpp_type()) {
        case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(msg, f, -v) : r->SetInt32(msg, f, -v);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(msg, f, int64_t{1} << 40 | v)
                           : r->SetInt64(msg, f, int64_t{1} << 40 | v);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(msg, f, ~uint64_t{0} - v) : r->SetUInt64(msg, f, ~uint64_t{0} - v);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
          break;
        case google::protobuf::FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields end in a NUL and 0xFF, which is not valid UTF-8; the explicit length
          // keeps the NUL. String fields get a three-byte UTF-8 character instead, since protobuf
          // strings have to be UTF-8.
          std::string s = f->name() + "-" + std::to_string(v) + (f->type() == google::protobuf::FieldDescriptor::TYPE_BYTES
                                                                     ? std::string("\0\xff", 2)
                                                                     : "\xe4\xb8\xad");
          f->is_repeated() ? r->AddString(msg, f, s) : r->SetString(msg, f, s);
          break;
        }
        case google::protobuf::FieldDescriptor::CPPTYPE_ENUM: {
          const google::protobuf::EnumDescriptor* e = f->enum_type();
          // The first value is the zero placeholder, so the last declared one is taken.
          int value = e->value(e->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(msg, f, value) : r->SetEnumValue(msg, f, value);
          break;
        }
        case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
          // Ends the descent for a message type that contains itself: at depth 6 sub-messages stay
          // unset.
          if (depth < 6) {
            google::protobuf::Message* sub = f->is_repeated() ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
            Populate(sub, depth + 1, seed + k + 1);
          }
          break;
        default:
          // FAIL returns from this call only, and compiles only because the function returns void.
          FAIL() << "unexpected field type " << f->full_name();
      }
    }
  }
}

}  // namespace testing_model
