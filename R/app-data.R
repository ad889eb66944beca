# app-data.R: the application's data step. The shipped example or three
# uploaded files (profile export, references, frequency database) become the
# evidence; whatever goes wrong is a message in the page.

# The value of `expr`, the messages it gave and its error message (NULL when
# it succeeded), so that the application can show all three.
capture_result <- function(expr) {
  notes <- character()
  value <- NULL
  error <- tryCatch(withCallingHandlers({
    value <- expr
    NULL
  }, message = function(m) {
    notes <<- c(notes, trimws(conditionMessage(m)))
    invokeRestart("muffleMessage")
  }, warning = function(w) {
    notes <<- c(notes, trimws(conditionMessage(w)))
    invokeRestart("muffleWarning")
  }), error = function(e) conditionMessage(e))
  list(value = value, messages = notes, error = error)
}

# The case from the files of a profile export, one or more reference files
# and a frequency database, each shown under `labels` (the names the user
# gave the uploaded files) in the messages. `sample` chooses the sample of an
# export (several: replicates of one sample), `population` the database of a
# frequency file that holds several, `kit` (a Panel of kits()) gives the
# fragment sizes. `database_size` (persons) gives the allele counts of a
# frequency file that has none (read_frequencies(n = )); a file's own counts
# are kept.
load_case_files <- function(peaks_file, refs_file, freqs_file, threshold, sample = NULL,
                            population = NULL, drop_markers = FALSE, kit = NULL,
                            labels = basename(c(peaks_file, refs_file, freqs_file)),
                            artefacts = "", saturation = Inf, database_size = NULL) {
  role <- rep(c("profile", "references", "frequencies"),
              c(length(peaks_file), length(refs_file), length(freqs_file)))
  files <- c(peaks_file, refs_file, freqs_file)
  missing <- is.na(files) | !nzchar(files)
  if (any(missing))
    stop(sprintf("no file given for the %s", paste(unique(role[missing]), collapse = ", ")),
         call. = FALSE)
  if (length(peaks_file) != 1 || length(freqs_file) != 1)
    stop("give one profile export and one frequency database", call. = FALSE)
  read_role <- function(r, reader) {
    i <- which(role == r)
    under_labels(reader(files[i]), files[i], labels[i], r)
  }
  sample <- given_choice(sample)
  population <- given_choice(population)
  peaks <- read_role("profile", function(f)
    read_peaks(f, samples = sample, replicates = length(sample) > 1))
  check_kit(kit, peaks$marker)
  refs <- read_role("references", read_references)
  freqs <- read_role("frequencies", function(f) read_counted_frequencies(f, population, database_size))
  peaks <- mark_artefacts(peaks, artefacts)
  list(peaks = peaks, refs = refs, freqs = freqs, kit = given_choice(kit), population = population,
       sample = if (is.null(sample)) unique(as.character(peaks$sample)) else sample,
       freq_source = paste(c(labels[role == "frequencies"], population), collapse = ", database "),
       evidence = prepare_evidence(peaks, freqs, refs, threshold = threshold,
                                   drop_markers = drop_markers, kit = given_choice(kit),
                                   saturation = saturation))
}

# A frequency file with the allele counts of its database: its own, or,
# where it gives none, those of a database of `size` persons (NULL: none).
read_counted_frequencies <- function(file, population, size) {
  fq <- read_frequencies(file, population = population)
  if (is.null(size)) return(fq)
  if (!is.null(fq$count)) {
    message("The frequency file gives its own allele counts; the database size entered is not used.")
    return(fq)
  }
  message(sprintf("The frequency file gives no allele counts: the lower bound takes them from a database of %s persons, as entered.",
                  format(size)))
  read_frequencies(file, population = population, n = size)
}

# The database size typed in the page: empty or not positive is none.
page_database_size <- function(x) if (is.numeric(x) && length(x) == 1 && isTRUE(x > 0)) x else NULL

# The peaks with those named in `artefacts` ("marker allele" pairs separated
# by commas, as typed in the page) marked in the column `artefact`.
mark_artefacts <- function(peaks, artefacts) {
  items <- trimws(strsplit(if (is.null(artefacts)) "" else artefacts, ",", fixed = TRUE)[[1]])
  items <- items[nzchar(items)]
  if (!length(items)) return(peaks)
  parts <- strsplit(items, "[[:space:]]+")
  bad <- lengths(parts) != 2
  if (any(bad))
    stop(sprintf("`artefacts` must list peaks as \"marker allele\" separated by commas, not \"%s\"",
                 items[bad][1]), call. = FALSE)
  key <- paste(marker_key(trimws(as.character(peaks$marker))), normalise_allele(peaks$allele))
  want <- vapply(parts, function(p) paste(marker_key(p[1]), normalise_allele(p[2])), "")
  unknown <- items[!want %in% key]
  if (length(unknown))
    stop(sprintf("`artefacts` names %s, not a peak of the profile", paste(unknown, collapse = ", ")),
         call. = FALSE)
  peaks$artefact <- key %in% want | (if (is.logical(peaks$artefact)) peaks$artefact %in% TRUE else FALSE)
  peaks
}

# The saturation value typed in the page: empty or not positive is none.
page_saturation <- function(x) if (is.numeric(x) && length(x) == 1 && isTRUE(x > 0)) x else Inf

# The value of `expr`, which reads `files`; its error names each file by its
# label (the name the user gave it, not the upload's temporary path), after
# `prefix`.
under_labels <- function(expr, files, labels, prefix = NULL) {
  tryCatch(expr, error = function(e) {
    msg <- conditionMessage(e)
    for (j in seq_along(files)) msg <- gsub(files[j], labels[j], msg, fixed = TRUE)
    stop(paste(c(prefix, msg), collapse = ": "), call. = FALSE)
  })
}

given_choice <- function(x) {
  x <- x[!is.na(x) & nzchar(x)]
  if (length(x)) x else NULL
}

# The samples and markers of a profile export, for the choices in the page
# (no sample when the file names none).
peak_file_summary <- function(file, label = basename(file)) {
  pk <- under_labels(suppressMessages(read_peaks(file)), file, label)
  list(samples = if (is.null(pk$sample)) character() else unique(as.character(pk$sample)),
       markers = unique(as.character(pk$marker)))
}

# The databases of a frequency file that holds several (a population column,
# or one column of allele counts per population), for the choice in the page.
freq_populations <- function(file) {
  lines <- read_lines_checked(file)
  if (is_block_layout(lines)) return(character())
  df <- read_delimited(file, NULL, lines)
  pc <- population_col(df)
  if (!is.null(pc)) return(unique(df[[pc]]))
  if (freq_format(df) != "counts") return(character())
  setdiff(names(df)[!name_key(names(df)) %in% c("marker", "allele", "lus", "bp", "size",
                                                 "repeat", "repeats")], character())
}

# The markers of each database of a frequency file, named by database ("" for
# a file of one database).
freq_file_summary <- function(file, label = basename(file)) {
  under_labels(freq_file_markers(file), file, label)
}

freq_file_markers <- function(file) {
  pops <- freq_populations(file)
  if (!length(pops)) return(stats::setNames(list(unique(suppressMessages(read_frequencies(file))$marker)), ""))
  stats::setNames(lapply(pops, function(p)
    unique(suppressMessages(read_frequencies(file, population = p))$marker)), pops)
}

# The databases of a file for the page, the one covering most markers of the
# profile first chosen; each labelled with its cover.
database_choices <- function(coverage, markers = NULL) {
  pops <- names(coverage)
  if (!length(pops)) return(list(choices = character(), selected = ""))
  if (identical(pops, "")) return(list(choices = c(`the file's one database` = ""), selected = ""))
  if (!length(markers)) return(list(choices = stats::setNames(pops, pops), selected = pops[1]))
  n <- vapply(coverage, function(m) sum(unique(marker_key(markers)) %in% marker_key(m)), 0L)
  total <- length(unique(marker_key(markers)))
  list(choices = stats::setNames(pops, sprintf("%s (%d of the %d markers of the profile)",
                                               pops, n, total)),
       selected = pops[which.max(n)])
}

# The kits of kits() for the page: those holding every marker of the profile
# first, the one with fewest other markers chosen; "" is no kit.
kit_choices <- function(markers = NULL) {
  k <- kits()
  missing <- vapply(strsplit(k$markers, ", ", fixed = TRUE), function(km)
    sum(!unique(marker_key(markers)) %in% marker_key(km)), 0L)
  o <- order(missing > 0, ifelse(missing > 0, 0L, k$n_markers))
  covering <- k$Panel[missing == 0]
  best <- if (length(markers) && length(covering)) covering[which.min(k$n_markers[missing == 0])] else ""
  list(choices = c(`no kit (no fragment sizes)` = "",
                   stats::setNames(k$Panel[o], kit_label(k$Panel[o]))),
       selected = best)
}

kit_label <- function(panel) {
  k <- kits()
  i <- match(panel, k$Panel)
  ifelse(is.na(i), panel, sprintf("%s (%s)", k$Full.Name[i], panel))
}

# A kit that lacks markers of the profile is refused: its sizes and its name
# in the report would be wrong.
check_kit <- function(kit, markers) {
  kit <- given_choice(kit)
  if (is.null(kit)) return(invisible())
  k <- kits()
  i <- match(kit, k$Panel)
  if (is.na(i)) stop(sprintf("the kit %s is not one of the kits the package knows", kit), call. = FALSE)
  markers <- unique(as.character(markers[!is_sex_marker(markers)]))
  lacking <- markers[!marker_key(markers) %in% marker_key(strsplit(k$markers[i], ", ", fixed = TRUE)[[1]])]
  if (length(lacking))
    stop(sprintf("the kit %s has no marker %s of the profile: choose the kit the profile was typed with, or no kit",
                 kit_label(kit), paste(lacking, collapse = ", ")), call. = FALSE)
  invisible()
}

# The shipped example. `kit` is the page's choice (a Panel of kits(), or ""
# for none); without it the example keeps its own statement of its kit.
load_example <- function(threshold = 50, kit = NULL, artefacts = "", saturation = Inf) {
  ex <- example_case()
  ex$peaks <- mark_artefacts(ex$peaks, artefacts)
  if (!is.null(kit)) {
    check_kit(kit, ex$peaks$marker)
    ex$kit <- given_choice(kit)
  }
  ex$sample <- ex$name
  c(ex, list(evidence = prepare_evidence(ex$peaks, ex$freqs, ex$refs, threshold = threshold,
                                         kit = given_choice(kit), saturation = saturation)))
}

# What the readers and prepare_evidence() say, in the words of the page
# rather than of R's console (argument names, attributes, calls).
plain_words <- function(x) {
  rules <- c(
    "; kept in attr\\(, \"set_aside\"\\)" = ": not used in the calculation",
    "; give `drop_markers = TRUE` to leave (them|it) out" =
      ": tick \"Leave out markers without frequencies\" to leave \\1 out, or choose another database",
    "; choose one, e\\.g\\. with read_peaks\\(file, samples = \\), or read them as replicates of one sample with read_peaks\\(file, samples = , replicates = TRUE\\)" =
      ": choose one sample, or several as replicates of one sample",
    ": read the frequencies from a file that gives them, or give the database's size, read_frequencies\\(\\.\\.\\., n = \\)" =
      ": the lower bound needs the allele counts of the database: enter the database size (persons) on the Data tab, or use a frequency file that gives the counts",
    "`stutter_model` has no" = "the laboratory stutter model has no",
    "choose one with `population`" = "choose one under Database",
    "choose one with `samples`" = "choose one under Sample",
    "`freqs`" = "the frequency database", "`peaks`" = "the profile", "`refs`" = "the references",
    "`([a-z_]+)`" = "\\1")
  for (i in seq_along(rules)) x <- gsub(names(rules)[i], rules[[i]], x)
  x
}

mod_data_ui <- function(id) {
  ns <- shiny::NS(id)
  mb <- current_limits()$max_upload_mb
  upload <- function(name, label, ...)
    shiny::fileInput(ns(name), sprintf("%s, at most %s MB", label, format(mb)), ...)
  shiny::fluidRow(
    shiny::column(4, shiny::wellPanel(
      shiny::radioButtons(ns("source"), "Case data",
                          c("the shipped example (MC15)" = "example", "files of my case" = "files")),
      shiny::conditionalPanel(
        sprintf("input['%s'] == 'files'", ns("source")),
        upload("peaks", "Profile export (peaks)"),
        shiny::uiOutput(ns("peaks_status")),
        shiny::selectInput(ns("sample"), "Sample (choose several for replicates of one sample)",
                           character(), multiple = TRUE, width = "100%"),
        upload("refs", "Reference profiles (one file or several)", multiple = TRUE),
        upload("freqs", "Frequency database"),
        shiny::uiOutput(ns("freqs_status")),
        shiny::selectInput(ns("population"), "Database", character(), width = "100%"),
        shiny::numericInput(ns("database_size"),
                            "Database size (persons), for a frequency file without allele counts", NA,
                            min = 1)),
      shiny::selectInput(ns("kit"), "Kit (those holding every marker of the profile first)",
                         kit_choices()$choices, width = "100%"),
      shiny::numericInput(ns("threshold"), "Detection threshold (RFU)", 50, min = 0),
      shiny::checkboxInput(ns("drop_markers"), "Leave out markers without frequencies", FALSE),
      shiny::textInput(ns("artefacts"), "Peaks masked as artefacts (marker allele, separated by commas)", ""),
      shiny::numericInput(ns("saturation"), "Saturation (RFU; empty for none)", NA, min = 0),
      shiny::actionButton(ns("load"), "Load the case", class = "btn-primary"))),
    shiny::column(8,
      shiny::uiOutput(ns("message")),
      shiny::tableOutput(ns("profile"))))
}

# A job reading what the user uploaded, or loading the example.
read_job <- function(fun, args, what, uploaded = TRUE) {
  start_job(fun, args, current_limits()$read_seconds, what,
            delay = if (uploaded) test_read_delay() else 0)
}

# A result as the page shows it: messages and error in plain words, a
# message given by several files (two reference files) once.
in_plain_words <- function(r) {
  r$messages <- unique(plain_words(r$messages))
  if (!is.null(r$error)) r$error <- plain_words(r$error)
  r
}

# A select whose choice the server also makes (the kit, the database): the
# server's choice holds until the page reports another, so that a case
# loaded before the page has shown the new choice is loaded with it.
server_choice <- function(session, input, id) {
  value <- shiny::reactiveVal("")
  shiny::observeEvent(input[[id]], value(input[[id]]), ignoreInit = TRUE)
  list(get = value, set = function(choices, selected) {
    value(selected)
    shiny::updateSelectInput(session, id, choices = choices, selected = selected)
  })
}

mod_data_server <- function(id) {
  shiny::moduleServer(id, function(input, output, session) {
    case <- shiny::reactiveVal(NULL)
    status <- shiny::reactiveVal(NULL)
    file_notes <- shiny::reactiveValues(peaks = NULL, freqs = NULL)
    profile_markers <- shiny::reactiveVal(NULL)
    coverage <- shiny::reactiveVal(NULL)
    kit <- server_choice(session, input, "kit")
    population <- server_choice(session, input, "population")
    set_kits <- function(markers) do.call(kit$set, kit_choices(markers))
    set_databases <- function() do.call(population$set, database_choices(coverage(), profile_markers()))
    example_markers <- unique(example_case()$peaks$marker)
    shiny::observeEvent(input$source, {
      set_kits(if (input$source == "example") example_markers else profile_markers())
    })

    # A new profile export: offer its samples and the kits that hold its markers.
    peaks_job <- job_slot(session, function(r) {
      r <- in_plain_words(r)
      file_notes$peaks <- r$error
      s <- if (is.null(r$error)) r$value$samples else character()
      shiny::updateSelectInput(session, "sample", choices = s, selected = utils::head(s, 1))
      profile_markers(r$value$markers)
      set_kits(r$value$markers)
      set_databases()
    })
    shiny::observeEvent(input$peaks, {
      file_notes$peaks <- NULL
      peaks_job$start(read_job("peak_file_summary", list(input$peaks$datapath, input$peaks$name),
                               sprintf("reading the profile export %s", input$peaks$name)))
    })
    # A new frequency file: offer its databases, the one covering most markers first.
    freqs_job <- job_slot(session, function(r) {
      r <- in_plain_words(r)
      file_notes$freqs <- r$error
      coverage(r$value)
      set_databases()
    })
    shiny::observeEvent(input$freqs, {
      file_notes$freqs <- NULL
      freqs_job$start(read_job("freq_file_summary", list(input$freqs$datapath, input$freqs$name),
                               sprintf("reading the frequency database %s", input$freqs$name)))
    })
    file_status <- function(job, note, id, label, reading_id) {
      if (!is.null(job)) return(job_running_ui(session, job, reading_id))
      if (!is.null(note)) shiny::div(class = "alert alert-danger", id = session$ns(id), label, note)
    }
    output$peaks_status <- shiny::renderUI(file_status(
      peaks_job$running(), file_notes$peaks, "peaks_error", "The profile export could not be read: ", "reading"))
    output$freqs_status <- shiny::renderUI(file_status(
      freqs_job$running(), file_notes$freqs, "freqs_error", "The frequency database could not be read: ",
      "freqs_reading"))

    load_job <- job_slot(session, function(r) {
      r <- in_plain_words(r)
      # What reading and preparing the inputs reported goes into the report.
      if (!is.null(r$value)) {
        r$value$notes <- r$messages
        r$value$files <- session$userData$files
      }
      case(r$value)
      status(r)
    })
    shiny::observeEvent(input$load, {
      case(NULL)
      status(NULL)
      load_job$start(if (input$source == "example") {
        read_job("load_example", list(threshold = input$threshold, kit = kit$get(),
                                      artefacts = input$artefacts,
                                      saturation = page_saturation(input$saturation)),
                 "loading the example", uploaded = FALSE)
      } else {
        up <- list(input$peaks, input$refs, input$freqs)
        paths <- lapply(up, function(u) if (is.null(u)) NA_character_ else u$datapath)
        labels <- unlist(lapply(up, function(u) if (is.null(u)) "" else u$name))
        read_job("load_case_files", list(
          paths[[1]], paths[[2]], paths[[3]], input$threshold, sample = input$sample,
          population = population$get(), drop_markers = isTRUE(input$drop_markers),
          kit = kit$get(), labels = labels, artefacts = input$artefacts,
          saturation = page_saturation(input$saturation),
          database_size = page_database_size(input$database_size)), "reading the case files")
      })
      files <- if (input$source == "files")
        stats::setNames(c(input$peaks$datapath, input$refs$datapath, input$freqs$datapath),
                        c(input$peaks$name, input$refs$name, input$freqs$name))
      session$userData$files <- files
    })
    output$message <- shiny::renderUI({
      job <- load_job$running()
      if (!is.null(job)) return(job_running_ui(session, job, "loading"))
      r <- status()
      step_status_ui(session, r, "The case could not be loaded: ", "loaded", function(value)
        shiny::tagList(
          sprintf("Loaded sample %s: %d markers, typed persons %s; kit %s.",
                  paste(value$sample, collapse = ", "), length(value$evidence$markers),
                  paste(value$evidence$persons, collapse = ", "),
                  if (is.null(value$kit)) "none" else kit_label(value$kit)),
          if (length(r$messages)) shiny::tags$ul(lapply(r$messages, shiny::tags$li))))
    })
    output$profile <- shiny::renderTable({
      x <- case()
      if (is.null(x)) return(NULL)
      p <- evidence_tables(x$evidence)$profile
      if ("replicate" %in% names(p)) p else profile_by_marker(p)
    }, caption = "The profile loaded: allele (height in RFU) of the peaks at or above the threshold")
    case
  })
}
