// A log that keeps only its newest entries, so that a run of hours costs
// the memory of a run of minutes. Reads like the vector it replaces;
// `total()` counts every entry ever added.
#pragma once

#include <cstddef>
#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace sim {

template <class T>
class Ring {
public:
    using value_type = T;
    using const_iterator = typename std::deque<T>::const_iterator;
    using iterator = const_iterator;

    explicit Ring(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

    template <class... Args>
    void emplace_back(Args&&... args)
    {
        if (capacity_ == 0) return;
        if (items_.size() == capacity_) items_.pop_front();
        items_.emplace_back(std::forward<Args>(args)...);
        ++total_;
    }
    void push_back(T item) { emplace_back(std::move(item)); }
    void clear() { items_.clear(); }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    size_t total() const { return total_; }
    const T& operator[](size_t i) const { return items_[i]; }
    const T& at(size_t i) const { return items_.at(i); }
    const T& back() const { return items_.back(); }
    const T& front() const { return items_.front(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    friend bool operator==(const Ring& r, const std::vector<T>& v)
    {
        return r.items_.size() == v.size() && std::equal(v.begin(), v.end(), r.items_.begin());
    }

    // Enough for every test and picture, small beside a pass's own memory.
    static constexpr size_t kDefaultCapacity = 4096;

private:
    size_t capacity_;
    size_t total_ = 0;
    std::deque<T> items_;
};

}  // namespace sim
