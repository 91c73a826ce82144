# The folders of src/ and what each may use. Every folder is one static library
# (zolt_<folder>, "/" written "_") and one namespace zolt::<folder>; a folder links
# only to the folders of its row, and CheckLayers.cmake fails the build when a file
# includes a header of a folder its row does not name. Rows go from the bottom up.
#
# A new folder gets a row here; a new file needs nothing (libraries glob their folder).
set(ZOLT_FOLDERS
    platform data store
    engine/ga engine/gp engine/neural engine/linear engine/logistic engine/trees
    learners training serving anomaly stream service)

set(ZOLT_ENGINE engine/ga engine/gp engine/neural engine/linear engine/logistic engine/trees)

# HTTP server, forms, files, settings files, numbers, JSON, console lines: no project folder.
set(ZOLT_USES_platform "")
# CSV reading and datasets.
set(ZOLT_USES_data platform)
# Settings, log file and topic, sealing, model files, registry, deploy copy, SFTP.
set(ZOLT_USES_store platform)
# The numerical engines, each standing alone but the GP engine on the evolutionary one.
set(ZOLT_USES_engine/ga platform)
set(ZOLT_USES_engine/gp engine/ga platform)
set(ZOLT_USES_engine/neural platform)
set(ZOLT_USES_engine/linear platform)
set(ZOLT_USES_engine/logistic platform)
set(ZOLT_USES_engine/trees platform)
# One adapter per learner family over an engine: search, model file, loader, row predictor.
set(ZOLT_USES_learners ${ZOLT_ENGINE} data store platform)
# The training drivers, their shared steps and the keyed run.
set(ZOLT_USES_training learners ${ZOLT_ENGINE} data store platform)
# Predicting with stored models and the optimiser; never training.
set(ZOLT_USES_serving learners ${ZOLT_ENGINE} data store platform)
# Peer groups, z-scores, text similarity.
set(ZOLT_USES_anomaly learners platform)
# Kafka clients and the stream flows (stream training, anomaly messages).
set(ZOLT_USES_stream training serving anomaly learners ${ZOLT_ENGINE} data store platform)
# Start-up, route table, endpoint handlers; nothing uses it.
set(ZOLT_USES_service stream training serving anomaly learners ${ZOLT_ENGINE} data store platform)

# The folder (a ZOLT_FOLDERS entry) of a path relative to src/, or "" when none.
function(zolt_folder_of rel out)
  set(found "")
  foreach(folder ${ZOLT_FOLDERS})
    string(LENGTH "${folder}/" n)
    string(SUBSTRING "${rel}" 0 ${n} head)
    if(head STREQUAL "${folder}/")
      set(found ${folder})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# zolt_<folder> with "/" replaced.
function(zolt_target_of folder out)
  string(REPLACE "/" "_" t "zolt_${folder}")
  set(${out} ${t} PARENT_SCOPE)
endfunction()
