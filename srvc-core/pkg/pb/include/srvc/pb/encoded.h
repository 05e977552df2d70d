#pragma once
// A long list of messages of one type kept in their encoded form.
//
// A decoded message allocates for each of its strings, maps and nested
// messages: a list of 100,000 objects takes about four times the memory of
// their encodings, and a fresh page costs far more than a decode into a
// message that already has its memory. So a list that is received whole and
// then walked once keeps the encodings, packed one after another in large
// blocks, and decodes each in turn on the way through.

#include "srvc/base/error.h"
#include "srvc/pb/any.h"

#include <google/protobuf/any.pb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace srvc::pb {

template <class Msg>
class EncodedList {
 public:
  class iterator;

  // Appends the message that `any` packs. Fails as UnpackTo does (another
  // type, or a value that does not decode), adding nothing: the list holds
  // only encodings that decode.
  srvc::base::Status AddPacked(const google::protobuf::Any& any) {
    QV_RETURN_IF_ERROR(UnpackTo(any, &check_));
    Append(any.value().data(), any.value().size());
    return {};
  }
  // Appends `message`.
  void Add(const Msg& message) {
    const size_t size = message.ByteSizeLong();
    message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(Reserve(size)));
    sizes_.push_back(static_cast<uint32_t>(size));
  }

  size_t size() const { return sizes_.size(); }
  bool empty() const { return sizes_.empty(); }
  void clear() {
    blocks_.clear();
    sizes_.clear();
  }

  // Walks the list in order. Each message is decoded into the iterator's own
  // message, valid until the iterator moves on.
  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return std::default_sentinel; }

  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using value_type = Msg;
    using difference_type = std::ptrdiff_t;

    const Msg& operator*() const { return message_; }
    const Msg* operator->() const { return &message_; }
    iterator& operator++() {
      offset_ += list_->sizes_[index_];
      ++index_;
      Decode();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.index_ == it.list_->size(); }

   private:
    friend class EncodedList;
    explicit iterator(const EncodedList* list) : list_(list) { Decode(); }
    void Decode() {
      if (index_ == list_->size()) return;
      const uint32_t size = list_->sizes_[index_];
      // A message never spans two blocks: one that did not fit opened the next.
      if (offset_ + size > list_->blocks_[block_].used) {
        ++block_;
        offset_ = 0;
      }
      // Every encoding decoded once when it was added.
      (void)message_.ParseFromArray(list_->blocks_[block_].data.get() + offset_, static_cast<int>(size));
    }

    const EncodedList* list_;
    size_t index_ = 0;
    size_t block_ = 0;
    size_t offset_ = 0;
    Msg message_;
  };

 private:
  static constexpr size_t kBlockSize = size_t{64} << 10;

  struct Block {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t used = 0;
  };

  // Room for `size` more bytes at the end of the last block, or of a new one.
  char* Reserve(size_t size) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) {
      const size_t capacity = size > kBlockSize ? size : kBlockSize;
      blocks_.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
    }
    Block& block = blocks_.back();
    char* at = block.data.get() + block.used;
    block.used += size;
    return at;
  }
  void Append(const char* data, size_t size) {
    std::memcpy(Reserve(size), data, size);
    sizes_.push_back(static_cast<uint32_t>(size));
  }

  std::vector<Block> blocks_;    // each filled up to at most its capacity
  std::vector<uint32_t> sizes_;  // of each message, in order
  Msg check_;                    // where AddPacked decodes
};

}  // namespace srvc::pb
