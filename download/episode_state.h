#pragma once

// How far a job has come with one episode. The job reports it as a value;
// the words the window shows for it are made in results/ (mark_text).

namespace download {

enum class EpisodeState {
    loading,     // its download runs
    converting,  // downloaded; its conversion runs
    done,        // saved
    present,     // the file was there already: nothing was fetched
    failed,
};

}  // namespace download
