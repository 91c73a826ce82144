# The layers of src/mainzol, lowest first. A layer may use the layers listed
# before it and the engine folders (platform, lumo, kelvo, linear, nerva); never
# one listed after it. Each layer is its own static library zolt_<layer>, linked
# only to the layers below, and CheckLayers.cmake fails the build when a mainzol
# file includes a header of a higher layer.
#
# Files are named by base name (foo for foo.h and foo.cpp). Rule for new files:
# a mainzol file named in no list belongs to the top layer, `analysis`, which
# may use every layer below it (anomaly and other analyses built on prediction
# and training go there, e.g. peergroupanalysis). When a lower layer needs such
# a file, name it in that layer's list instead.
set(ZOLT_LAYERS store learners training serving analysis)

# Settings, logs and everything that lives in files: model files and their
# names, the registry, encryption, deploy copies and transfers.
set(ZOLT_LAYER_store settings writelogs logtopic encryption modelfiles zoldb deploycopy zolftp)
# The learner families: shared numerics, the families table and one adapter
# per learner (search, model file, loader, row predictor).
set(ZOLT_LAYER_learners algoutils families linearregression lineargradient ridgereg logisticregression
    neuralzol kelvo_gp)
# The training drivers and the steps they share.
set(ZOLT_LAYER_training trainsteps kelvo logisticrunall)
# Predicting with stored models: the prediction layer and the optimiser.
set(ZOLT_LAYER_serving prediction zoltoptimize)
# Everything else (see the rule above).
set(ZOLT_LAYER_analysis peergroupanalysis zscore comparestrings)

# The layer of a mainzol file's base name.
function(zolt_layer_of base out)
  foreach(layer ${ZOLT_LAYERS})
    if(base IN_LIST ZOLT_LAYER_${layer})
      set(${out} ${layer} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} analysis PARENT_SCOPE)
endfunction()
